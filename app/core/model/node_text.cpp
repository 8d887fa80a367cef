/*
 * Formats and hashes the plan facts read from node texts. Expiry dates print as zero-padded ISO
 * dates. The expiry variant prints and hashes through whichever alternative it holds. NodeTextInfo
 * prints each absent field as "null".
 */
#include "core/model/node_text.h"

#include "core/model/hashing.h"

namespace movaro {

namespace {
// Absent numbers print as "null", so toString shows every field even when it is unset.
QString optionalText(const std::optional<std::int64_t>& value) {
  return value ? QString::number(*value) : QStringLiteral("null");
}
}  // namespace

QString NodeTextExpireDate::isoDate() const {
  // Zero-pads the year to 4 digits and the month and day to 2, so month 3 prints as "03".
  return QStringLiteral("%1-%2-%3")
      .arg(year, 4, 10, QLatin1Char('0'))
      .arg(month, 2, 10, QLatin1Char('0'))
      .arg(day, 2, 10, QLatin1Char('0'));
}

QString toString(const NodeTextExpire& expire) {
  if (const auto* date = std::get_if<NodeTextExpireDate>(&expire)) {
    return QStringLiteral("NodeTextExpireDate(") + date->isoDate() + u')';
  }
  return QStringLiteral("NodeTextExpireLongTerm()");
}

std::size_t qHash(const NodeTextExpireDate& value, std::size_t seed) noexcept {
  return hashing::combine(seed, value.year, value.month, value.day);
}

// Ignores the seed: all long-term values are equal, and one constant keeps equal values hashing
// alike.
std::size_t qHash(const NodeTextExpireLongTerm&, std::size_t) noexcept { return 7; }

std::size_t qHash(const NodeTextExpire& value, std::size_t seed) noexcept {
  // Hands the same seed to the overload of whichever alternative the variant holds.
  return std::visit([seed](const auto& kind) { return qHash(kind, seed); }, value);
}

QString NodeTextInfo::toString() const {
  return QStringLiteral("NodeTextInfo(remainingBytes: ") + optionalText(remainingBytes) +
         QStringLiteral(", expire: ") + (expire ? movaro::toString(*expire) : QStringLiteral("null")) +
         QStringLiteral(", resetDays: ") + (resetDays ? QString::number(*resetDays) : QStringLiteral("null")) +
         u')';
}

std::size_t qHash(const NodeTextInfo& value, std::size_t seed) noexcept {
  return hashing::combine(seed, value.remainingBytes, value.expire, value.resetDays);
}

}  // namespace movaro
