#pragma once

#include "core/model/tray.h"

namespace movaro::l10n {

class AppLocalizations;

// The labels of the menu-bar item; the main-menu titles only on macOS.
TrayLabels nativeLabelsFor(const AppLocalizations& l10n, bool isMac);

// The titles of the application's main menu, by item id, in menu order.
OrderedTextMap macMainMenuLabels(const AppLocalizations& l10n);

}  // namespace movaro::l10n
