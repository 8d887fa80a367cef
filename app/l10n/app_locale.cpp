/*
 * Parses locale tags into language, script and country parts, canonicalises language and country
 * codes through ICU, and lists the system's preferred locales. fromTag accepts "-" or "_" as
 * separators and stops at the first part it cannot place. systemPreferredLocales runs each system
 * UI language through fromTag. It drops results with an empty language or that repeat an earlier
 * one, keeping the system's order.
 */
#include "l10n/app_locale.h"

#include <QLocale>
#include <QStringList>

#include <unicode/locid.h>

namespace movaro::l10n {

namespace {

bool isAlpha(QStringView s) {
  for (QChar c : s)
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) return false;
  // Empty input counts as not alphabetic; only ASCII letters pass the loop.
  return !s.isEmpty();
}

bool isDigits(QStringView s) {
  // QChar::isDigit accepts any Unicode decimal digit, not only ASCII ones.
  for (QChar c : s)
    if (!c.isDigit()) return false;
  return !s.isEmpty();
}

}  // namespace

QString AppLocale::toString() const {
  QStringList parts{languageCode};
  if (!scriptCode.isEmpty()) parts << scriptCode;
  if (!countryCode.isEmpty()) parts << countryCode;
  return parts.join(u'_');
}

AppLocale AppLocale::fromTag(QStringView tag) {
  AppLocale locale;
  QString normalized = tag.toString();
  normalized.replace(u'_', u'-');
  const QStringList parts = normalized.split(u'-');
  for (qsizetype i = 0; i < parts.size(); ++i) {
    const QStringView part = parts[i];
    // The first part is always taken as the language, even if empty or not alphabetic.
    if (i == 0) {
      locale.languageCode = part.toString();
      continue;
    }
    if (part.size() == 1) break;  // extensions and private use
    // A script must be four letters and come before any country. "hant" becomes "Hant".
    if (part.size() == 4 && isAlpha(part) && locale.scriptCode.isEmpty() && locale.countryCode.isEmpty()) {
      locale.scriptCode = part.left(1).toString().toUpper() + part.mid(1).toString().toLower();
    } else if (locale.countryCode.isEmpty() &&
               ((part.size() == 2 && isAlpha(part)) || (part.size() == 3 && isDigits(part)))) {
      locale.countryCode = part.toString().toUpper();
    } else {
      break;  // variants carry nothing the catalogue uses
    }
  }
  return locale;
}

QString canonicalLanguageCode(const QString& code) {
  // Empty or non-alphabetic codes come back unchanged, as does any code ICU cannot canonicalise or
  // gives no language for.
  if (code.isEmpty() || !isAlpha(code)) return code;
  const icu::Locale canonical = icu::Locale::createCanonical(code.toLatin1().constData());
  if (canonical.isBogus() || *canonical.getLanguage() == '\0') return code;
  return QString::fromLatin1(canonical.getLanguage());
}

QString canonicalCountryCode(const QString& code) {
  if (code.isEmpty() || !(isAlpha(code) || isDigits(code))) return code;
  // The "und_" prefix makes ICU read the code as the region of an undetermined language.
  const icu::Locale canonical = icu::Locale::createCanonical(("und_" + code.toLatin1()).constData());
  if (canonical.isBogus() || *canonical.getCountry() == '\0') return code;
  return QString::fromLatin1(canonical.getCountry());
}

QList<AppLocale> systemPreferredLocales() {
  QList<AppLocale> out;
  for (const QString& tag : QLocale::system().uiLanguages()) {
    const AppLocale locale = AppLocale::fromTag(tag);
    if (!locale.languageCode.isEmpty() && !out.contains(locale)) out << locale;
  }
  return out;
}

}  // namespace movaro::l10n
