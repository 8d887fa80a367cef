/*
 * Tests Instant, a point in time held as microseconds since the Unix epoch. Conversion to
 * milliseconds rounds towards the past. ISO text keeps six fractional digits, and parsing it
 * requires a zone. Conversion from and to QDateTime goes through UTC, and durations add, subtract
 * and compare as expected.
 */
#include "core/async/instant.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace movaro {
namespace {

TEST(Instant, MillisRoundTowardsThePast) {
  struct Case {
    std::int64_t micros;
    std::int64_t millis;
  };
  // This is flooring, not truncation: -1 µs becomes -1 ms, -1000 is exactly -1, and -1001 falls to
  // -2.
  for (auto c : {Case{0, 0}, Case{1999, 1}, Case{-1, -1}, Case{-1000, -1}, Case{-1001, -2},
                 Case{1735689600123456, 1735689600123}}) {
    EXPECT_EQ(Instant::fromMicrosSinceEpoch(c.micros).toMillisSinceEpoch(), c.millis) << c.micros;
  }
  EXPECT_EQ(Instant::fromMillisSinceEpoch(-5).microsSinceEpoch(), -5000);
}

TEST(Instant, IsoTextKeepsMicroseconds) {
  struct Case {
    std::int64_t micros;
    const char* text;
  };
  for (auto c : {Case{0, "1970-01-01T00:00:00.000000Z"},
                 Case{1735689600123456, "2025-01-01T00:00:00.123456Z"},
                 Case{-1, "1969-12-31T23:59:59.999999Z"}}) {
    const Instant instant = Instant::fromMicrosSinceEpoch(c.micros);
    EXPECT_EQ(instant.toIsoString(), QString::fromLatin1(c.text));
    EXPECT_EQ(Instant::fromIsoString(QString::fromLatin1(c.text)), instant) << c.text;
  }
}

TEST(Instant, ParsesZonesAndFractions) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> micros;
  };
  const std::int64_t base = 1735689600000000;  // 2025-01-01T00:00:00Z
  // Offsets are removed to reach UTC, so 08:00+08:00 and 19:30-04:30 on the day before are both
  // base. A comma works as the decimal separator, and digits past the sixth are cut off, so
  // .123456789 gives 123456 µs. Text with no zone, month 13, a word or empty text give no value.
  for (auto c : {Case{"2025-01-01T00:00:00Z", base}, Case{"2025-01-01T08:00:00+08:00", base},
                 Case{"2024-12-31T19:30:00-04:30", base}, Case{"2025-01-01T00:00:00.5Z", base + 500000},
                 Case{"2025-01-01T00:00:00,000001Z", base + 1},
                 Case{"2025-01-01T00:00:00.123456789Z", base + 123456},
                 Case{"2025-01-01T00:00:00", std::nullopt}, Case{"2025-13-01T00:00:00Z", std::nullopt},
                 Case{"yesterday", std::nullopt}, Case{"", std::nullopt}}) {
    auto parsed = Instant::fromIsoString(QString::fromLatin1(c.text));
    if (c.micros) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->microsSinceEpoch(), *c.micros) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
}

TEST(Instant, DateTimeConversionIsUtc) {
  const Instant instant = Instant::fromMicrosSinceEpoch(1735689600123999);
  // Only milliseconds survive: the trailing 999 µs are dropped, giving ...123 ms.
  const QDateTime dateTime = instant.toDateTime();
  EXPECT_EQ(dateTime.timeSpec(), Qt::UTC);
  EXPECT_EQ(dateTime.toMSecsSinceEpoch(), 1735689600123);

  const QDateTime shanghai(QDate(2025, 1, 1), QTime(8, 0), QTimeZone("Asia/Shanghai"));
  EXPECT_EQ(Instant::fromDateTime(shanghai), Instant::fromMillisSinceEpoch(1735689600000));
  // An invalid QDateTime gives no Instant.
  EXPECT_FALSE(Instant::fromDateTime(QDateTime()));
}

TEST(Instant, ArithmeticAndOrder) {
  const Instant a = Instant::fromMillisSinceEpoch(1000);
  const Instant b = a + 1500ms;
  EXPECT_LT(a, b);
  EXPECT_EQ(b - a, std::chrono::microseconds(1500000));
  EXPECT_EQ(b - 1500ms, a);
  EXPECT_EQ(b.toMillisSinceEpoch(), 2500);
}

}  // namespace
}  // namespace movaro
