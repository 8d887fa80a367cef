#pragma once

#include "core/model/app_language.h"
#include "l10n/app_locale.h"

#include <QList>
#include <QString>

class QWidget;

namespace movaro::l10n {

class AppLocalizations;

// The concrete interface language for a setting: the setting itself, or for
// `system` the first of the preferred locales that the application offers
// (`english` when none does).
AppLanguage resolveAppLanguage(AppLanguage language, const QList<AppLocale>& preferredLocales);

// The language the interface shows at a place in the widget tree;
// `simplifiedChinese` outside any localization scope.
AppLanguage appLanguageOf(const QWidget* context);

// The locale of the toolkit and the catalogue for a language.
AppLocale appLanguageLocale(AppLanguage language);

// The label of the language list: the native name, or for `system` the
// catalogue's "follow system" text.
QString appLanguageLabel(AppLanguage language, const AppLocalizations& l10n);

// The supported locales, in the order of the language list (zh-CN first).
const QList<AppLocale>& appLocales();

}  // namespace movaro::l10n
