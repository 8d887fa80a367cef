#pragma once

#include <optional>

#include <QList>
#include <QString>

namespace movaro {

enum class AppLanguage {
  system,
  simplifiedChinese,
  traditionalChinese,
  english,
  japanese,
  korean,
  german,
  spanish,
  french,
  brazilianPortuguese,
  russian,
};

// One of the system's preferred locales.
struct LocaleCandidate {
  QString language{};
  std::optional<QString> region{};
  std::optional<QString> script{};

  friend bool operator==(const LocaleCandidate&, const LocaleCandidate&) = default;
};

const QList<AppLanguage>& allAppLanguages();
// The text stored in the preferences ("system", "zh-Hans", ...).
QString codeOf(AppLanguage language);
// The label of the language list; none for `system`, whose label comes from the catalogue.
std::optional<QString> nativeNameOf(AppLanguage language);
// Exact match in declaration order; anything else is `system`.
AppLanguage appLanguageFromCode(const QString& code);
std::optional<AppLanguage> matchAppLanguage(const LocaleCandidate& locale);
// The first matching locale wins; `english` when none matches.
AppLanguage resolveSystemAppLanguage(const QList<LocaleCandidate>& locales);

// Value names of the enumeration (the stored form is the code).
QString toName(AppLanguage language);

}  // namespace movaro
