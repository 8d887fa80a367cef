/*
 * Pins down ClockMath's pure helpers with case tables: rounding seconds to milliseconds, the bound
 * on a plausible offset, the median and agreed offset of a sample list, and parsing both HTTP Date
 * values and the engine's NTP probe JSON. Each table row pairs an input with the exact result
 * expected, an empty optional meaning rejection, and the input labels any failing row.
 */
#include "core/runtime/clock_math.h"

#include <gtest/gtest.h>

#include <QString>

namespace movaro {
namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

TEST(ClockMath, MillisecondsRoundHalvesAwayFromZero) {
  struct Case {
    double seconds;
    std::int64_t expected;
  };
  // Halves go away from zero: 0.0005 s gives 1 ms and -0.0005 s gives -1 ms. 0.0004 s gives 0, and
  // 1e9 s still fits as 10^12 ms.
  const Case cases[] = {{1.25, 1250}, {-3, -3000}, {0.0005, 1}, {-0.0005, -1}, {0.0004, 0}, {1e9, 1000000000000}};
  for (const Case& c : cases) EXPECT_EQ(ClockMath::milliseconds(c.seconds), c.expected) << c.seconds;
}

TEST(ClockMath, PlausibleIsAtMost3650Days) {
  // 3650 days is 3650 × 86400 × 1000 = 315360000000 ms. The bound is inclusive for both signs.
  EXPECT_TRUE(ClockMath::isPlausible(315360000000));
  EXPECT_TRUE(ClockMath::isPlausible(-315360000000));
  EXPECT_FALSE(ClockMath::isPlausible(315360000001));
  EXPECT_FALSE(ClockMath::isPlausible(-315360000001));
}

TEST(ClockMath, MedianAndAgreement) {
  using Samples = QList<std::int64_t>;
  struct Case {
    Samples samples;
    std::optional<std::int64_t> median;
    std::optional<std::int64_t> agreed;
  };
  // The median needs at least two samples, and of two it is their mean truncated toward zero. When
  // the samples span 60 s or less, as with 0, 50000 and 60000, the agreed offset is their median.
  // When they span more, the sample farthest from the median is dropped and the rest must agree,
  // so 1000, 1200 and 400000 drop 400000 and give (1000 + 1200) / 2 = 1100. Implausible values
  // yield nothing from either helper.
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{1000}, std::nullopt, std::nullopt},
      // Two samples 30 s apart: their mean, truncated.
      {{0, 30001}, 15000, 15000},
      {{-1, -2}, -1, -1},  // halved toward zero
      // Two that disagree are never thinned.
      {{0, 61000}, 30500, std::nullopt},
      // The worked example: the outlier goes, the other two agree.
      {{1000, 1200, 400000}, 1200, 1100},
      // One sample ten minutes off among three.
      {{600000 + 500, 500, 700}, 700, 600},
      // On a tie of distance the first in the given order is dropped.
      {{0, 100000, 200000}, 100000, std::nullopt},
      {{0, 50000, 60000}, 50000, 50000},
      {{400000000000, 400000000000}, std::nullopt, std::nullopt},  // not plausible
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClockMath::median(c.samples), c.median) << c.samples.size();
    EXPECT_EQ(ClockMath::agreedOffset(c.samples), c.agreed) << c.samples.size();
  }
}

// The format is strict: English day and month names in exact case, GMT only, a four-digit ASCII
// year and single spaces. Outer whitespace is trimmed. The weekday must be a real name but is not
// checked against the date. A one-digit day is accepted. Days 1 to 31 carry past the month's end,
// so 31 Feb gives 3 March in 2025 and 2 March in the leap year 2024. Second 60 rolls into the next
// minute.
TEST(ClockMath, ParsesHttpDates) {
  struct Case {
    const char* value;
    std::optional<const char*> expected;
  };
  const Case cases[] = {
      {"Wed, 01 Jan 2025 00:00:00 GMT", "2025-01-01T00:00:00.000000Z"},
      {"  Tue, 9 Dec 2025 13:05:59 GMT \t", "2025-12-09T13:05:59.000000Z"},
      {"Sun, 01 Jan 2025 00:00:00 GMT", "2025-01-01T00:00:00.000000Z"},  // weekday not checked against the date
      {"Mon, 31 Feb 2025 08:00:00 GMT", "2025-03-03T08:00:00.000000Z"},  // carried into March
      {"Mon, 31 Feb 2024 08:00:00 GMT", "2024-03-02T08:00:00.000000Z"},
      {"Mon, 31 Dec 2024 23:59:60 GMT", "2025-01-01T00:00:00.000000Z"},  // second 60
      {"Wed, 01 Jan 2025 00:00:00 UTC", std::nullopt},
      {"wed, 01 Jan 2025 00:00:00 GMT", std::nullopt},
      {"Wed, 01 jan 2025 00:00:00 GMT", std::nullopt},
      {"Wed, 01 Jan 25 00:00:00 GMT", std::nullopt},
      {"Xyz, 01 Jan 2025 00:00:00 GMT", std::nullopt},
      {"Wed, 00 Jan 2025 00:00:00 GMT", std::nullopt},
      {"Wed, 32 Jan 2025 00:00:00 GMT", std::nullopt},
      {"Wed, 01 Jan 2025 24:00:00 GMT", std::nullopt},
      {"Wed, 01 Jan 2025 00:60:00 GMT", std::nullopt},
      {"Wed, 01 Jan 2025 00:00:61 GMT", std::nullopt},
      {"Wed,  01 Jan 2025 00:00:00 GMT", std::nullopt},
      {"Wed, 01 Jan 2025 00:00:00 GMT extra", std::nullopt},
      // Digits of other scripts are not digits here.
      {"Wed, ٠١ Jan ٢٠٢٥ 00:00:00 GMT", std::nullopt},
      {"Wed, 01 Jan ２０２５ 00:00:00 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = ClockMath::parseHttpDate(text(c.value));
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.value;
      EXPECT_EQ(parsed->toIsoString(), text(*c.expected)) << c.value;
    } else {
      EXPECT_FALSE(parsed) << c.value;
    }
  }
}

// ok must be the JSON boolean true and seconds a JSON number, and the top level must be an object.
// The seconds are rounded to milliseconds and must stay within the plausible bound: 315360000 s
// gives exactly 315360000000 ms and passes, and one second more is rejected.
TEST(ClockMath, ReadsTheEnginesNtpAnswer) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {R"({"ok":true,"seconds":1.25,"server":"a:123","rtt_ms":3})", 1250},
      {R"({"ok":true,"seconds":-3})", -3000},
      {R"({"ok":true,"seconds":0})", 0},
      {R"({"ok":true,"seconds":315360000})", 315360000000},
      {R"({"ok":true,"seconds":315360001})", std::nullopt},
      {R"({"ok":true,"seconds":-315360001})", std::nullopt},
      {R"({"ok":"true","seconds":1})", std::nullopt},
      {R"({"ok":1,"seconds":1})", std::nullopt},
      {R"({"ok":true,"seconds":"1"})", std::nullopt},
      {R"({"ok":true,"seconds":true})", std::nullopt},
      {R"({"ok":true})", std::nullopt},
      {R"({"ok":false,"seconds":1})", std::nullopt},
      {R"({"ok":false,"err":"no NTP server answered"})", std::nullopt},
      {R"([{"ok":true,"seconds":1}])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      // Decided on the real number: these must not reach an integer conversion.
      {R"({"ok":true,"seconds":1e300})", std::nullopt},
      {R"({"ok":true,"seconds":-1e300})", std::nullopt},
      {R"({"ok":true,"seconds":1e308})", std::nullopt},
      {R"({"ok":true,"seconds":18446744073709551615})", std::nullopt},
      {R"({"ok":true,"seconds":-9223372036854775808})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ClockMath::parseNtpProbe(text(c.json)), c.expected) << c.json;
}

}  // namespace
}  // namespace movaro
