/*
 * Parses integers and doubles only in full-match ASCII forms that regular expressions check before
 * any conversion, so leading blanks, trailing text or digit separators give nullopt. Decimal text
 * goes to strtod_l in the C locale, and hexadecimal floats with a 'p' exponent are summed digit by
 * digit.
 */
#include "core/subscription/strict_number.h"

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

namespace movaro {

namespace {

const QRegularExpression& integerPattern() {
  static const QRegularExpression re(QStringLiteral("\\A[+-]?[0-9]+\\z"));
  return re;
}

const QRegularExpression& decimalPattern() {
  static const QRegularExpression re(
      QStringLiteral("\\A[+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?\\z"));
  return re;
}

const QRegularExpression& hexPattern() {
  static const QRegularExpression re(
      QStringLiteral("\\A([+-]?)0[xX]([0-9a-fA-F]*)(?:\\.([0-9a-fA-F]*))?(?:[pP]([+-]?[0-9]+))?\\z"));
  return re;
}

// strtod honours LC_NUMERIC, which the toolkit sets from the user's locale;
// the strict form always uses ".".
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  return locale;
}

int hexDigit(QChar c) {
  const char16_t u = c.unicode();
  // Only called on characters the hex pattern matched, so anything that is not a digit or a–f is
  // taken as an A–F letter.
  if (u >= u'0' && u <= u'9') return u - u'0';
  if (u >= u'a' && u <= u'f') return u - u'a' + 10;
  return u - u'A' + 10;
}

}  // namespace

std::optional<int64_t> StrictNumber::parseInt(QStringView text) {
  if (!integerPattern().match(text).hasMatch()) return std::nullopt;
  QByteArray ascii = text.toLatin1();
  const char* begin = ascii.constData();
  const char* end = begin + ascii.size();
  // std::from_chars rejects a leading '+', so it is skipped; the pattern already guarantees that
  // digits follow.
  if (*begin == '+') ++begin;
  int64_t value = 0;
  const auto result = std::from_chars(begin, end, value);
  // An out-of-range value such as "9223372036854775808" gives an error code and therefore nullopt,
  // not a clamped number.
  if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return value;
}

std::optional<double> StrictNumber::parseDouble(QStringView text) {
  if (decimalPattern().match(text).hasMatch()) {
    const QByteArray ascii = text.toLatin1();
    // Overflow gives an infinity and underflow zero, the nearest doubles.
    return strtod_l(ascii.constData(), nullptr, cLocale());
  }
  const QRegularExpressionMatch hex = hexPattern().match(text);
  if (!hex.hasMatch()) return std::nullopt;
  const QStringView whole = hex.capturedView(2);
  const QStringView fraction = hex.capturedView(3);
  // "0x" or "0x.p3" has no digits at all and is refused.
  if (whole.isEmpty() && fraction.isEmpty()) return std::nullopt;
  double mantissa = 0;
  for (QChar c : whole) mantissa = mantissa * 16 + hexDigit(c);
  // Example "0x1.8p1": mantissa 1 + 8/16 = 1.5, times 2^1 = 3.
  for (qsizetype i = 0; i < fraction.size(); ++i) mantissa += hexDigit(fraction[i]) * std::pow(16.0, -double(i + 1));
  int64_t exponent = 0;
  if (hex.hasCaptured(4)) exponent = parseInt(hex.capturedView(4)).value_or(0);
  exponent = std::clamp<int64_t>(exponent, -2000, 2000);
  double value = mantissa * std::pow(2.0, double(exponent));
  if (hex.capturedView(1) == u"-") value = -value;
  return value;
}

}  // namespace movaro
