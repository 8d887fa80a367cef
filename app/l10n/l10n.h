#pragma once

#include "l10n/app_locale.h"

#include <QString>

#include <memory>
#include <optional>

class QWidget;

namespace movaro::l10n {

class AppLocalizations;

// The localization scope of the widget tree: a widget that carries a locale
// gives it to every widget below it.
class MovaroL10n {
 public:
  MovaroL10n() = delete;

  static void setScopeLocale(QWidget* scope, const AppLocale& locale);

  // The locale of the nearest scope at or above the context, if any.
  static std::optional<AppLocale> scopeLocale(const QWidget* context);

  // The catalogue of the nearest scope; Simplified Chinese when there is none.
  static std::unique_ptr<AppLocalizations> l10n(const QWidget* context);

  // A core sentence in the language of the nearest scope.
  static QString coreText(const QWidget* context, const QString& text);
};

}  // namespace movaro::l10n
