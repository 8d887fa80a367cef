/*
 * Implements the millisecond arithmetic of clock calibration and the parsing of the two reference
 * sources. Offsets are rounded from seconds, bounded by kPlausibleLimitMs, and combined by a
 * median that needs at least two samples. agreedOffset first tests whether all samples fall within
 * one minute of each other, and otherwise drops the one farthest from the median and tests again.
 * parseHttpDate accepts only the fixed GMT header form and turns it into an Instant through a
 * days-from-civil count. parseNtpProbe reads one JSON line and gives no offset unless it is marked
 * ok and the value is in range.
 */
#include "core/runtime/clock_math.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include <QRegularExpression>
#include <QString>
#include <nlohmann/json.hpp>

#include "core/model/apple_text.h"

namespace movaro {

namespace {

constexpr std::int64_t kAgreementMs = 60000;

// Fewer than two samples never agree, so a lone reading is never trusted. {1000, 50000} spans
// 49000 ms and agrees; {0, 60001} does not.
bool agree(const QList<std::int64_t>& samples) {
  if (samples.size() < 2) return false;
  const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
  return *high - *low <= kAgreementMs;
}

// Days from 1970-01-01 to a proleptic Gregorian date; any day number is allowed and carries.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // The year is shifted to start in March, so the leap day falls last. Check with 1970-01-01: year
  // becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4·146097 + 135080 − 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  // Floor division for negative years, so that yoe below is always within 0..399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  // (153·m + 2)/5 counts the days of the months before month m, with months numbered from March as
  // 0.
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Exact, case-sensitive comparison; -1 when no name matches.
template <std::size_t N>
int indexIn(const std::array<const char*, N>& names, const QString& value) {
  for (std::size_t i = 0; i < N; ++i) {
    if (value == QLatin1String(names[i])) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// Example: 1.2345 s gives 1234.5, which rounds to 1235 ms; -0.0005 s rounds to -1.
std::int64_t ClockMath::milliseconds(double seconds) {
  return static_cast<std::int64_t>(std::round(seconds * 1000.0));
}

// Both bounds are exclusive, so ±kPlausibleLimitMs itself is rejected.
bool ClockMath::isPlausible(std::int64_t ms) { return ms > -kPlausibleLimitMs && ms < kPlausibleLimitMs; }

std::optional<std::int64_t> ClockMath::median(const QList<std::int64_t>& samples) {
  if (samples.size() < 2) return std::nullopt;
  QList<std::int64_t> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  const qsizetype mid = sorted.size() / 2;
  // For an even count the two middle values are averaged, with integer division truncating toward
  // zero: {10, 20, 30, 41} gives 25.
  const std::int64_t value = sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  return isPlausible(value) ? std::optional(value) : std::nullopt;
}

// Example: {100, 200, 900000} does not agree; the median is 200, 900000 is farthest, and the rest
// {100, 200} agree, giving 150.
std::optional<std::int64_t> ClockMath::agreedOffset(const QList<std::int64_t>& samples) {
  if (agree(samples)) return median(samples);
  if (samples.size() < 3) return std::nullopt;
  const auto m = median(samples);
  if (!m) return std::nullopt;
  qsizetype farthest = 0;
  for (qsizetype i = 1; i < samples.size(); ++i) {
    // The comparison is strict, so on a tie the earlier sample is the one dropped.
    if (std::llabs(samples[i] - *m) > std::llabs(samples[farthest] - *m)) farthest = i;
  }
  QList<std::int64_t> rest = samples;
  rest.removeAt(farthest);
  return agree(rest) ? median(rest) : std::nullopt;
}

std::optional<Instant> ClockMath::parseHttpDate(const QString& text) {
  // Without Unicode properties \w and \d stay ASCII, so other scripts' digits never match.
  static const QRegularExpression pattern(
      QStringLiteral(R"(^(\w{3}), (\d{1,2}) (\w{3}) (\d{4}) (\d{2}):(\d{2}):(\d{2}) GMT$)"));
  static constexpr std::array<const char*, 7> weekdays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Whitespace around the value is trimmed first, because the pattern is anchored at both ends.
  const auto match = pattern.match(AppleText::trimWhitespacesAndNewlines(text));
  if (!match.hasMatch()) return std::nullopt;
  // The weekday must be a valid name but is never checked against the date.
  if (indexIn(weekdays, match.captured(1)) < 0) return std::nullopt;
  const int month = indexIn(months, match.captured(3)) + 1;
  if (month < 1) return std::nullopt;
  const int day = match.captured(2).toInt();
  const int year = match.captured(4).toInt();
  const int hour = match.captured(5).toInt();
  const int minute = match.captured(6).toInt();
  const int second = match.captured(7).toInt();
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // The day is added after the month's first day, so day 31 of a 28-day month lands on the 3rd of
  // the next month.
  const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), 1) + (day - 1);
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return Instant::fromMicrosSinceEpoch(seconds * 1000000);
}

std::optional<std::int64_t> ClockMath::parseNtpProbe(const QString& text) {
  // Parsing with exceptions off: invalid JSON yields a discarded value, which is not an object and
  // so gives no offset.
  const nlohmann::json value = nlohmann::json::parse(text.toStdString(), nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto ok = value.find("ok");
  if (ok == value.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  const auto seconds = value.find("seconds");
  if (seconds == value.end() || !seconds->is_number()) return std::nullopt;
  // Decided on the real number: converting an out-of-range value to an integer is undefined.
  const double ms = std::round(seconds->get<double>() * 1000.0);
  // Same exclusive bound as isPlausible; NaN and infinity are rejected before the cast.
  if (!std::isfinite(ms) || std::fabs(ms) >= static_cast<double>(kPlausibleLimitMs)) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

}  // namespace movaro
