/*
 * Chooses the generated message catalogue for a locale and defines the error thrown when none
 * fits. isSupportedAppLocale and lookupAppLocalizations both canonicalise the language code first,
 * so deprecated codes reach the same catalogue. The lookup also canonicalises the country, while
 * the script is compared exactly as given. Regional variants are checked before the plain
 * language, and a language without a catalogue throws UnsupportedLocaleError.
 */
#include "l10n/generated/app_localizations.h"
#include "l10n/generated/app_localizations_de.h"
#include "l10n/generated/app_localizations_en.h"
#include "l10n/generated/app_localizations_es.h"
#include "l10n/generated/app_localizations_fr.h"
#include "l10n/generated/app_localizations_ja.h"
#include "l10n/generated/app_localizations_ko.h"
#include "l10n/generated/app_localizations_pt.h"
#include "l10n/generated/app_localizations_ru.h"
#include "l10n/generated/app_localizations_zh.h"
#include "l10n/unsupported_locale_error.h"

namespace movaro::l10n {

// The message names the locale in its toString form, for example "zh_Hant_TW".
UnsupportedLocaleError::UnsupportedLocaleError(const QString& localeName)
    : std::runtime_error(
          QStringLiteral("AppLocalizations delegate failed to load unsupported locale \"%1\". "
                         "This is likely an issue with how the message catalogue was generated.")
              .arg(localeName)
              .toStdString()) {}

namespace {

AppLocale canonical(const AppLocale& locale) {
  return AppLocale{canonicalLanguageCode(locale.languageCode), locale.scriptCode,
                   canonicalCountryCode(locale.countryCode)};
}

}  // namespace

bool isSupportedAppLocale(const AppLocale& locale) {
  static const QStringList supported{QStringLiteral("de"), QStringLiteral("en"), QStringLiteral("es"),
                                     QStringLiteral("fr"), QStringLiteral("ja"), QStringLiteral("ko"),
                                     QStringLiteral("pt"), QStringLiteral("ru"), QStringLiteral("zh")};
  // Only the language code decides; script and country are ignored, so "zh" is supported with any
  // script.
  return supported.contains(canonicalLanguageCode(locale.languageCode));
}

std::unique_ptr<AppLocalizations> lookupAppLocalizations(const AppLocale& requested) {
  const AppLocale locale = canonical(requested);
  const QString& language = locale.languageCode;
  // The Traditional Chinese and Brazilian Portuguese checks must come before the plain zh and pt
  // branches, which would otherwise catch them. "pt-PT" falls through to the generic Portuguese
  // catalogue.
  if (language == u"zh" && locale.scriptCode == u"Hant") return std::make_unique<AppLocalizationsZhHant>();
  if (language == u"pt" && locale.countryCode == u"BR") return std::make_unique<AppLocalizationsPtBr>();
  if (language == u"de") return std::make_unique<AppLocalizationsDe>();
  if (language == u"en") return std::make_unique<AppLocalizationsEn>();
  if (language == u"es") return std::make_unique<AppLocalizationsEs>();
  if (language == u"fr") return std::make_unique<AppLocalizationsFr>();
  if (language == u"ja") return std::make_unique<AppLocalizationsJa>();
  if (language == u"ko") return std::make_unique<AppLocalizationsKo>();
  if (language == u"pt") return std::make_unique<AppLocalizationsPt>();
  if (language == u"ru") return std::make_unique<AppLocalizationsRu>();
  if (language == u"zh") return std::make_unique<AppLocalizationsZh>();
  // Reached for any language outside the nine; the message shows the canonicalised locale.
  throw UnsupportedLocaleError(locale.toString());
}

}  // namespace movaro::l10n
