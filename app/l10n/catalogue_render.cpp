/*
 * Renders catalogue messages for a language. Each call looks up the message's MessageInfo by
 * index, takes the language's own CatalogueMessage or the Simplified Chinese one, and expands
 * build constants into the pattern. renderMessage then either formats an ICU select or replaces
 * the "{param}" marks with its arguments. renderPlural picks the form for the CLDR category of the
 * count and puts the count's decimal digits in place of the first parameter.
 */
#include "l10n/catalogue_render.h"

#include "l10n/generated/app_localizations.h"
#include "l10n/generated/catalogue_tables.h"

#include <unicode/locid.h>
#include <unicode/msgfmt.h>
#include <unicode/plurrule.h>

#include <map>
#include <memory>

namespace movaro::l10n {

namespace {

// `index` is read unchecked, so it must be valid for both the language's table and kMessages_zh; a
// null from messageFor (an absent text) falls back to the Chinese entry.
const CatalogueMessage& messageOf(const AppLocalizations& l10n, int index) {
  // Simplified Chinese has every text; it answers where a language has none.
  const CatalogueMessage* m = l10n.messageFor(index);
  return m ? *m : kMessages_zh[index];
}

QString patternOf(const char16_t* text, const MessageInfo& info) {
  QString pattern = QString::fromUtf16(text);
  return info.hasConstants ? applyCatalogueConstants(std::move(pattern)) : pattern;
}

// Marks are found by scanning from each "{" to the next "}". A name that matches no given argument
// keeps its "{" and the scan resumes just after it, so the mark stays as written. Example: "Hi
// {name}, {x}" with params {"name"} and args {"Ann"} gives "Hi Ann, {x}".
QString substitute(const QString& pattern, const MessageInfo& info, const QString* args, qsizetype count) {
  // Literal texts and calls without arguments come back unchanged, marks included.
  if (info.literal || count == 0) return pattern;
  QString out;
  out.reserve(pattern.size() + 16);
  qsizetype pos = 0;
  while (pos < pattern.size()) {
    const qsizetype open = pattern.indexOf(u'{', pos);
    if (open < 0) break;
    const qsizetype close = pattern.indexOf(u'}', open + 1);
    if (close < 0) break;
    const QStringView name = QStringView(pattern).mid(open + 1, close - open - 1);
    qsizetype param = -1;
    // Only parameters that received an argument are compared; with a repeated name the later one
    // wins.
    for (qsizetype i = 0; i < count && i < info.paramCount; ++i)
      if (name == QStringView(info.params[i])) param = i;
    if (param < 0) {
      out += QStringView(pattern).mid(pos, open + 1 - pos);
      pos = open + 1;
      continue;
    }
    out += QStringView(pattern).mid(pos, open - pos);
    out += args[param];
    pos = close + 1;
  }
  out += QStringView(pattern).mid(pos);
  return out;
}

// QString and UnicodeString are both UTF-16, so the code units are copied as they are; the size is
// narrowed to int32_t.
icu::UnicodeString toIcu(const QString& s) {
  return icu::UnicodeString(reinterpret_cast<const UChar*>(s.utf16()), static_cast<int32_t>(s.size()));
}

QString fromIcu(const icu::UnicodeString& s) {
  return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

// The ICU pattern is built with the catalogue's locale, and the single value is bound to the name
// of the message's first parameter.
QString select(const AppLocalizations& l10n, const QString& pattern, const MessageInfo& info,
               const QString& value) {
  UErrorCode status = U_ZERO_ERROR;
  icu::MessageFormat format(toIcu(pattern), icu::Locale(l10n.localeName().toLatin1().constData()), status);
  // Assumes a select message has at least one parameter, because params[0] is read as a
  // null-terminated string.
  const icu::UnicodeString name(reinterpret_cast<const UChar*>(info.params[0]));
  const icu::Formattable argument(toIcu(value));
  icu::UnicodeString result;
  // Formatting runs only if the pattern compiled, and its failure shows in the same status.
  if (U_SUCCESS(status)) format.format(&name, &argument, 1, result, status);
  // The build checked every pattern with ICU; a failure here leaves the text empty.
  return U_SUCCESS(status) ? fromIcu(result) : QString();
}

// CLDR cardinal category of a count in the rules of the catalogue's language
// ("zh_Hant" uses those of "zh", "pt_BR" those of "pt").
QString pluralCategory(const QString& localeName, int count) {
  // One cache per thread, keyed by the language part. A failed lookup is stored as null, so it is
  // not retried and always yields "other".
  thread_local std::map<QString, std::unique_ptr<icu::PluralRules>> rules;
  // Takes the text before the first "_": "pt_BR" becomes "pt", and "zh" stays "zh".
  const QString language = localeName.section(u'_', 0, 0);
  auto it = rules.find(language);
  if (it == rules.end()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> r(
        icu::PluralRules::forLocale(icu::Locale(language.toLatin1().constData()), status));
    if (U_FAILURE(status)) r.reset();
    it = rules.emplace(language, std::move(r)).first;
  }
  if (!it->second) return QStringLiteral("other");
  return fromIcu(it->second->select(static_cast<int32_t>(count)));
}

const char16_t* pluralForm(const AppLocalizations& l10n, const CatalogueMessage& m, int count) {
  // A count of exactly 1 takes `one` whenever it exists, before any category is looked up.
  if (count == 1 && m.one) return m.one;
  const QString category = pluralCategory(l10n.localeName(), count);
  if (category == u"one" && m.one) return m.one;
  // "two" has no form of its own and shares `few`. Any category without a form falls back to
  // `text`, the "other" form.
  if ((category == u"two" || category == u"few") && m.few) return m.few;
  if (category == u"many" && m.many) return m.many;
  return m.text;
}

}  // namespace

QString renderMessage(const AppLocalizations& l10n, int index, std::initializer_list<QString> args) {
  const MessageInfo& info = kMessageInfo[index];
  const CatalogueMessage& m = messageOf(l10n, index);
  // Constants are expanded before substitution, so the arguments themselves never have constants
  // expanded in them.
  const QString pattern = patternOf(m.text, info);
  if (m.form == MessageForm::select)
    return select(l10n, pattern, info, args.size() ? *args.begin() : QString());
  return substitute(pattern, info, args.begin(), static_cast<qsizetype>(args.size()));
}

QString renderPlural(const AppLocalizations& l10n, int index, int count) {
  const MessageInfo& info = kMessageInfo[index];
  const CatalogueMessage& m = messageOf(l10n, index);
  // A message that is not a plural uses its `text` for every count.
  const char16_t* form = m.form == MessageForm::plural ? pluralForm(l10n, m, count) : m.text;
  const QString digits = QString::number(count);
  // Example: the form "{n} files" with params {"n"} and count 3 gives "3 files".
  return substitute(patternOf(form, info), info, &digits, 1);
}

}  // namespace movaro::l10n
