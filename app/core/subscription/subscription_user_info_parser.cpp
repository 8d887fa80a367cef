/*
 * Parses the subscription-userinfo header into upload, download, total and expiry values. parse
 * splits the header on ';' and reads key=value pairs with keys compared case-insensitively. It
 * hands the expire value to expiry, which accepts seconds or milliseconds within a fixed window.
 * The result is none only when no key was usable.
 */
#include "core/subscription/subscription_user_info_parser.h"

#include <cmath>

#include "core/model/apple_text.h"
#include "core/subscription/strict_number.h"

namespace movaro {

namespace {

// 2^63 as a double; it is exact because it is a power of two. A value at or above it does not fit
// int64_t.
constexpr double kTwoTo63 = 9223372036854775808.0;
// Together with kLatestSeconds, this bounds which numbers are read as timestamps in seconds.
constexpr int64_t kEarliestSeconds = 1000000000;
constexpr int64_t kLatestSeconds = 4102444800;  // 2100-01-01T00:00:00Z

// Halves away from zero; none outside the signed 64-bit range or when not finite.
std::optional<int64_t> wholeNumber(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double rounded = std::round(value);
  // The lower bound is inclusive because -2^63 fits in int64_t; the upper bound is exclusive
  // because 2^63 does not.
  if (rounded < -kTwoTo63 || rounded >= kTwoTo63) return std::nullopt;
  return static_cast<int64_t>(rounded);
}

bool inRange(int64_t seconds) { return seconds >= kEarliestSeconds && seconds <= kLatestSeconds; }

}  // namespace

std::optional<SubscriptionUserInfoParser::Expiry> SubscriptionUserInfoParser::expiry(const QString& value) {
  // An empty value, a value of zero or less, or one too large for int64_t all mean the
  // subscription never expires.
  if (value.isEmpty()) return Expiry{std::nullopt, true};
  const auto number = StrictNumber::parseDouble(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  const double rounded = std::round(*number);
  if (rounded <= 0 || rounded >= kTwoTo63) return Expiry{std::nullopt, true};
  const auto v = static_cast<int64_t>(rounded);
  // For example, 1700000000 is in range as seconds. 1700000000000 is not, but divided by 1000 it
  // is, so it is read as milliseconds and the sub-second remainder is dropped.
  if (inRange(v)) return Expiry{Instant::fromMillisSinceEpoch(v * 1000), false};
  if (inRange(v / 1000)) return Expiry{Instant::fromMillisSinceEpoch((v / 1000) * 1000), false};
  // A value fitting neither reading counts as never only when it lies past the window. For
  // example, 5000 gives no time and never is false.
  return Expiry{std::nullopt, v > kLatestSeconds};
}

std::optional<SubscriptionUserInfo> SubscriptionUserInfoParser::parse(const QString& value) {
  SubscriptionUserInfo info;
  bool recognised = false;
  for (const QString& piece : value.split(u';')) {
    const qsizetype eq = piece.indexOf(u'=');
    if (eq < 0) continue;
    const QString key = AppleText::trimWhitespacesAndNewlines(piece.left(eq)).toLower();
    const QString text = AppleText::trimWhitespacesAndNewlines(piece.mid(eq + 1));
    if (key == u"expire") {
      // An expire value that gives no answer, such as non-numeric text, is skipped and does not
      // mark the header as recognised.
      if (const auto answer = expiry(text)) {
        info.expire = answer->time;
        info.expireNever = answer->never;
        recognised = true;
      }
      continue;
    }
    // A non-numeric value skips the pair. Unknown keys continue before recognised is set, so a
    // header made only of unknown keys returns none.
    const auto number = StrictNumber::parseDouble(text);
    if (!number) continue;
    const auto whole = wholeNumber(*number);
    if (!whole) continue;
    if (key == u"upload") {
      info.upload = whole;
    } else if (key == u"download") {
      info.download = whole;
    } else if (key == u"total") {
      info.total = whole;
    } else {
      continue;
    }
    recognised = true;
  }
  if (!recognised) return std::nullopt;
  // A total of zero or less is dropped, but the header still counts as recognised.
  if (info.total && *info.total <= 0) info.total.reset();
  return info;
}

}  // namespace movaro
