/*
 * Reads plan facts out of node names and value texts. parse splits each name into a label and a
 * value and keeps only plan labels. It routes each value by label keywords to the reset-day
 * pattern, parseSize or parseExpire, and the first readable value for each field wins. parseSize
 * turns a number with a binary unit into an exact byte count using OpenSSL big numbers, so long
 * fractions lose no precision. parseExpire accepts long-term words or a dated pattern with an
 * optional time.
 */
#include "core/model/node_text_info_parser.h"

#include <memory>

#include <QDate>
#include <QRegularExpression>
#include <openssl/bn.h>

#include "core/model/apple_text.h"
#include "core/model/informational_name_rule.h"

namespace movaro {

namespace {

// These deleters let unique_ptr free OpenSSL numbers and contexts on every early return.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn newBn() { return Bn(BN_new()); }

// round_half_up(digits / 10^fractionDigits * 1024^power), or none past the signed 64-bit range.
std::optional<std::int64_t> exactBytes(const QByteArray& digits, int fractionDigits, int power) {
  // Rounds half up as floor((2·N·1024^p + 10^d) / (2·10^d)). For "12.5" with G: N=125, d=1, p=3,
  // so (250·2^30 + 10) / 20 = 13421772800.5, which floors to 13421772800.
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  BIGNUM* raw = nullptr;
  if (!ctx || BN_dec2bn(&raw, digits.constData()) == 0) return std::nullopt;
  Bn n(raw);
  Bn scale = newBn(), ten = newBn(), exponent = newBn(), multiplier = newBn();
  Bn numerator = newBn(), denominator = newBn(), quotient = newBn(), remainder = newBn();
  if (!scale || !ten || !exponent || !multiplier || !numerator || !denominator || !quotient || !remainder) {
    return std::nullopt;
  }
  bool ok = BN_set_word(ten.get(), 10) && BN_set_word(exponent.get(), static_cast<BN_ULONG>(fractionDigits)) &&
            BN_exp(scale.get(), ten.get(), exponent.get(), ctx.get()) &&             // 10^d
            BN_set_word(multiplier.get(), 2) &&                                       //
            BN_lshift(multiplier.get(), multiplier.get(), 10 * power) &&              // 2 * 1024^p
            BN_mul(numerator.get(), n.get(), multiplier.get(), ctx.get()) &&          // 2 N 1024^p
            BN_add(numerator.get(), numerator.get(), scale.get()) &&                  // + 10^d
            BN_lshift1(denominator.get(), scale.get()) &&                             // 2 * 10^d
            BN_div(quotient.get(), remainder.get(), numerator.get(), denominator.get(), ctx.get());
  // A quotient of at most 63 bits fits a non-negative int64, so the copy below never reaches the
  // sign bit.
  if (!ok || BN_num_bits(quotient.get()) > 63) return std::nullopt;
  std::int64_t result = 0;
  unsigned char bytes[8] = {};
  // Pads to exactly 8 big-endian bytes, which the loop shifts into result, most significant byte
  // first.
  if (BN_bn2binpad(quotient.get(), bytes, sizeof bytes) != sizeof bytes) return std::nullopt;
  for (unsigned char byte : bytes) result = (result << 8) | byte;
  return result;
}

// Only the unit's first letter counts, so "G", "GB" and "GiB" all give power 3 (1024-based), and a
// plain "B" gives 0.
int powerOfUnit(QChar first) {
  switch (first.toUpper().unicode()) {
    case u'K': return 1;
    case u'M': return 2;
    case u'G': return 3;
    case u'T': return 4;
    case u'P': return 5;
    default: return 0;
  }
}

bool containsAny(const QString& text, std::initializer_list<const char16_t*> needles) {
  for (const char16_t* needle : needles) {
    if (text.contains(QStringView(needle))) return true;
  }
  return false;
}

}  // namespace

// Matched against the lower-cased, trimmed text, so every entry has to be written in lower case.
const QStringList& NodeTextInfoParser::longTermWords() {
  static const QStringList words = {
      QStringLiteral("长期有效"), QStringLiteral("长期"),     QStringLiteral("永久"),
      QStringLiteral("永久有效"), QStringLiteral("无限期"),   QStringLiteral("不限期"),
      QStringLiteral("无期限"),   QStringLiteral("永不过期"), QStringLiteral("不过期"),
      QStringLiteral("unlimited"), QStringLiteral("never"),   QStringLiteral("forever"),
      QStringLiteral("permanent"), QStringLiteral("lifetime"),
  };
  return words;
}

std::optional<std::int64_t> NodeTextInfoParser::parseSize(const QString& text) {
  // \d stays ASCII (no Unicode properties), so only ASCII digits reach the arithmetic.
  static const QRegularExpression pattern(
      QStringLiteral(R"(^([+-]?(?:\d{1,3}(?:,\d{3})+|\d+)(?:\.\d+)?)\s*(B|[KMGTP](?:i?B)?)?$)"),
      QRegularExpression::CaseInsensitiveOption);
  // Comma groups must be exactly three digits after one to three leading digits, so "1,234.5 MB"
  // reads but "12,34 MB" does not.
  const auto match = pattern.match(AppleText::trimWhitespacesAndNewlines(text));
  if (!match.hasMatch()) return std::nullopt;

  QString number = match.captured(1);
  number.remove(u',');
  bool negative = false;
  // The sign is stripped before fraction digits are counted, so the digit string handed to
  // exactBytes is unsigned.
  if (number.startsWith(u'+') || number.startsWith(u'-')) {
    negative = number.startsWith(u'-');
    number.remove(0, 1);
  }
  int fractionDigits = 0;
  if (const qsizetype point = number.indexOf(u'.'); point >= 0) {
    // "12.50" gives fractionDigits 2 and number "1250"; the trailing zero stays, and the division
    // by 10^2 scales it back.
    fractionDigits = static_cast<int>(number.size() - point - 1);
    number.remove(point, 1);
  }
  // Zero is tested before the unit: "0" or "0.00" with no unit reads as 0 bytes, while any nonzero
  // bare number is refused.
  const bool isZero = !number.contains(QRegularExpression(QStringLiteral("[1-9]")));
  const QString unit = match.captured(2);
  if (unit.isEmpty()) {
    if (isZero) return 0;
    return std::nullopt;  // a bare number of bytes is not accepted
  }
  // Negative sizes with a unit clamp to 0 instead of going negative.
  if (negative) return 0;
  return exactBytes(number.toLatin1(), fractionDigits, powerOfUnit(unit.at(0)));
}

std::optional<NodeTextExpire> NodeTextInfoParser::parseExpire(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral(
      R"(^(\d{4})\s*[-/.年]\s*(\d{1,2})\s*[-/.月]\s*(\d{1,2})\s*日?(?:\s*T?\s*\d{1,2}:\d{2}(?::\d{2})?)?$)"));
  const QString trimmed = AppleText::trimWhitespacesAndNewlines(text);
  // Long-term words must make up the whole trimmed text, compared case-insensitively, and they are
  // checked before the date pattern.
  if (longTermWords().contains(trimmed.toLower())) return NodeTextExpireLongTerm{};
  const auto match = pattern.match(trimmed);
  if (!match.hasMatch()) return std::nullopt;
  const int year = match.captured(1).toInt();
  const int month = match.captured(2).toInt();
  const int day = match.captured(3).toInt();
  // The year range plus QDate::isValid refuses impossible days such as month 2, day 30; any time
  // suffix is matched but ignored.
  if (year < 2001 || year > 2099 || !QDate::isValid(year, month, day)) return std::nullopt;
  return NodeTextExpireDate{year, month, day};
}

std::optional<NodeTextInfo> NodeTextInfoParser::parse(const QStringList& names) {
  // Up to four digits with an optional day unit; only the number is kept, so "30 days" and "30d"
  // both give 30.
  static const QRegularExpression resetPattern(QStringLiteral(R"(^(\d{1,4})\s*(天|日|days?|d)?$)"),
                                               QRegularExpression::CaseInsensitiveOption);
  NodeTextInfo info;
  for (const QString& name : names) {
    const auto parts = InformationalNameRule::split(name);
    // Names that do not split, or whose label is not a plan label, are skipped.
    if (!parts || !InformationalNameRule::isPlanLabel(parts->label)) continue;
    const QString label = parts->label.toLower();
    const QString value = AppleText::trimWhitespacesAndNewlines(parts->value);
    // The label is tested against the reset, traffic and expiry keywords in that order, and a name
    // feeds only the first field whose keyword its label contains.
    if (containsAny(label, {u"距离下次重置", u"重置剩余", u"reset in"})) {
      if (!info.resetDays) {
        if (const auto m = resetPattern.match(value); m.hasMatch()) info.resetDays = m.captured(1).toInt();
      }
      continue;
    }
    if (containsAny(label, {u"剩余流量", u"remaining traffic"})) {
      if (!info.remainingBytes) info.remainingBytes = parseSize(value);
      continue;
    }
    if (containsAny(label, {u"套餐到期", u"到期时间", u"订阅到期", u"过期时间"})) {
      if (!info.expire) info.expire = parseExpire(value);
      continue;
    }
  }
  // When no field was read the result is none, so callers never receive an empty NodeTextInfo.
  if (!info.remainingBytes && !info.expire && !info.resetDays) return std::nullopt;
  return info;
}

}  // namespace movaro
