#pragma once

#include "core/model/notification.h"

namespace movaro::l10n {

class AppLocalizations;

// The notification templates in the catalogue's language; the bodies keep
// their "{name}" and "{date}" marks for NotificationTexts::fill.
NotificationTexts notificationTextsFor(const AppLocalizations& l10n);

}  // namespace movaro::l10n
