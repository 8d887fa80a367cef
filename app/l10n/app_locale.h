#pragma once

#include <QList>
#include <QString>

namespace movaro::l10n {

// A locale as the catalogue and the language setting see it: a language code
// with optional script and country codes, kept as written.
struct AppLocale {
  QString languageCode;
  QString scriptCode;
  QString countryCode;

  bool operator==(const AppLocale&) const = default;

  // The parts joined by "_" ("zh_Hant_TW", "pt_BR", "en").
  QString toString() const;

  // Reads a BCP 47 tag or a POSIX-like name ("zh-Hant-TW", "pt_BR", "en-US").
  static AppLocale fromTag(QStringView tag);
};

// The language code with the deprecated codes of the IANA registry replaced by
// their current ones ("iw" -> "he", "in" -> "id", three-letter aliases too).
QString canonicalLanguageCode(const QString& code);

// The country code with the deprecated codes replaced ("BU" -> "MM", "DD" -> "DE").
QString canonicalCountryCode(const QString& code);

// The system's preferred locales, most preferred first.
QList<AppLocale> systemPreferredLocales();

}  // namespace movaro::l10n
