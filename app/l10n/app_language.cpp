/*
 * Turns the language setting into a concrete interface language and a toolkit locale, and supplies
 * the language list's labels and locales. resolveAppLanguage canonicalises each preferred locale's
 * language and country codes and hands them to resolveSystemAppLanguage, with empty parts passed
 * as absent. appLanguageOf does the same for the locale of a widget's localization scope.
 * appLanguageLocale gives fixed locales for the Chinese variants and Brazilian Portuguese and a
 * bare code for the rest, and appLocales builds its list once.
 */
#include "l10n/app_language.h"

#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"

namespace movaro::l10n {

namespace {

// An empty country or script becomes nullopt, so candidates never carry an empty code.
std::optional<QString> nonEmpty(const QString& s) {
  return s.isEmpty() ? std::nullopt : std::optional<QString>(s);
}

}  // namespace

AppLanguage resolveAppLanguage(AppLanguage language, const QList<AppLocale>& preferredLocales) {
  if (language != AppLanguage::system) return language;
  QList<LocaleCandidate> candidates;
  candidates.reserve(preferredLocales.size());
  for (const AppLocale& locale : preferredLocales)
    candidates << LocaleCandidate{canonicalLanguageCode(locale.languageCode),
                                  nonEmpty(canonicalCountryCode(locale.countryCode)),
                                  nonEmpty(locale.scriptCode)};
  return resolveSystemAppLanguage(candidates);
}

AppLanguage appLanguageOf(const QWidget* context) {
  const auto locale = MovaroL10n::scopeLocale(context);
  // Outside any scope the interface defaults to Simplified Chinese and does not resolve the system
  // locale.
  if (!locale) return AppLanguage::simplifiedChinese;
  return resolveAppLanguage(AppLanguage::system, {*locale});
}

AppLocale appLanguageLocale(AppLanguage language) {
  switch (language) {
    case AppLanguage::system:
    case AppLanguage::simplifiedChinese:
      // system maps to the zh-CN locale, the same as simplifiedChinese.
      return {QStringLiteral("zh"), {}, QStringLiteral("CN")};
    case AppLanguage::traditionalChinese:
      return {QStringLiteral("zh"), QStringLiteral("Hant"), QStringLiteral("TW")};
    case AppLanguage::brazilianPortuguese:
      return {QStringLiteral("pt"), {}, QStringLiteral("BR")};
    case AppLanguage::english:
    case AppLanguage::japanese:
    case AppLanguage::korean:
    case AppLanguage::german:
    case AppLanguage::spanish:
    case AppLanguage::french:
    case AppLanguage::russian:
      break;
  }
  // The remaining languages carry only the code from codeOf, with no script or country.
  return {codeOf(language), {}, {}};
}

QString appLanguageLabel(AppLanguage language, const AppLocalizations& l10n) {
  // Languages without a native name fall back to the catalogue's follow-system text.
  if (auto name = nativeNameOf(language)) return *name;
  return l10n.languageSystem();
}

const QList<AppLocale>& appLocales() {
  // Built once on first call, skipping system and keeping the order allAppLanguages gives.
  static const QList<AppLocale> locales = [] {
    QList<AppLocale> out;
    for (AppLanguage language : allAppLanguages())
      if (language != AppLanguage::system) out << appLanguageLocale(language);
    return out;
  }();
  return locales;
}

}  // namespace movaro::l10n
