/*
 * Keeps one table row per AppLanguage, indexed by the enumerator's value, and reads codes, native
 * names and value names from it. Parsing a stored code and matching system locales both walk the
 * languages through allAppLanguages. Resolving the system locales falls back to english when none
 * matches.
 */
#include "core/model/app_language.h"

#include <array>

#include "core/model/enum_names.h"

namespace movaro {

namespace {

struct LanguageRow {
  const char* name;
  const char* code;
  const char* nativeName;  // null for system
};

// Rows must stay in the enum's declaration order, and the size must equal its count. rowOf indexes
// by the enumerator's value, and allAppLanguages casts each index back.
constexpr std::array<LanguageRow, 11> kRows = {{
    {"system", "system", nullptr},
    {"simplifiedChinese", "zh-Hans", "简体中文"},
    {"traditionalChinese", "zh-Hant", "繁體中文"},
    {"english", "en", "English"},
    {"japanese", "ja", "日本語"},
    {"korean", "ko", "한국어"},
    {"german", "de", "Deutsch"},
    {"spanish", "es", "Español"},
    {"french", "fr", "Français"},
    {"brazilianPortuguese", "pt-BR", "Português (Brasil)"},
    {"russian", "ru", "Русский"},
}};

const LanguageRow& rowOf(AppLanguage language) { return kRows[static_cast<std::size_t>(language)]; }

}  // namespace

const QList<AppLanguage>& allAppLanguages() {
  static const QList<AppLanguage> all = [] {
    QList<AppLanguage> list;
    for (std::size_t i = 0; i < kRows.size(); ++i) list.append(static_cast<AppLanguage>(i));
    return list;
  }();
  return all;
}

QString codeOf(AppLanguage language) { return QString::fromUtf8(rowOf(language).code); }

std::optional<QString> nativeNameOf(AppLanguage language) {
  const char* name = rowOf(language).nativeName;
  if (name == nullptr) return std::nullopt;
  return QString::fromUtf8(name);
}

QString toName(AppLanguage language) { return QString::fromLatin1(rowOf(language).name); }

AppLanguage appLanguageFromCode(const QString& code) {
  for (AppLanguage language : allAppLanguages()) {
    if (codeOf(language) == code) return language;
  }
  return AppLanguage::system;
}

// Chinese is decided by script first, then by region (TW, HK or MO mean traditional), else
// simplified. Any Portuguese maps to the Brazilian entry. Other languages match only codes without
// a "-" part, so an "en" locale of any region gives english. Example: zh with region HK and no
// script gives traditionalChinese.
std::optional<AppLanguage> matchAppLanguage(const LocaleCandidate& locale) {
  const QString language = locale.language.toLower();
  const QString script = locale.script.value_or(QString()).toLower();
  const QString region = locale.region.value_or(QString()).toUpper();
  if (language == u"zh") {
    if (script == u"hant") return AppLanguage::traditionalChinese;
    if (script == u"hans") return AppLanguage::simplifiedChinese;
    if (region == u"TW" || region == u"HK" || region == u"MO") return AppLanguage::traditionalChinese;
    return AppLanguage::simplifiedChinese;
  }
  if (language == u"pt") return AppLanguage::brazilianPortuguese;
  for (AppLanguage candidate : allAppLanguages()) {
    if (candidate == AppLanguage::system) continue;
    const QString code = codeOf(candidate);
    if (!code.contains(u'-') && code == language) return candidate;
  }
  return std::nullopt;
}

AppLanguage resolveSystemAppLanguage(const QList<LocaleCandidate>& locales) {
  for (const LocaleCandidate& locale : locales) {
    if (auto match = matchAppLanguage(locale)) return *match;
  }
  return AppLanguage::english;
}

}  // namespace movaro
