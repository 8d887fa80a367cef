/*
 * Tests StrictNumber, which accepts a number only when the whole text is that number: no blanks
 * around it, no separators, units, trailing line break or non-ASCII digits. parseInt takes an
 * optional sign and ASCII decimal digits, and refuses a value outside int64_t instead of wrapping
 * it. parseDouble takes decimal numbers with an optional fraction and exponent, and hexadecimal
 * numbers with an optional fraction and a binary 'p' exponent. It refuses the words inf, infinity
 * and NaN, yet lets decimal values that are too large or too small become infinity or zero.
 */
#include "core/subscription/strict_number.h"

#include <gtest/gtest.h>

#include "test_printers.h"

#include <QString>
#include <cmath>
#include <limits>

namespace movaro {
namespace {

// The edges are exact: 2^63 − 1 and −2^63 parse, and 2^63 is refused. Leading zeros are allowed,
// as "007" gives 7.
TEST(StrictNumberTest, ParseInt) {
  const struct {
    const char16_t* text;
    std::optional<int64_t> value;
  } cases[] = {
      {u"24", 24},
      {u"+24", 24},
      {u"-7", -7},
      {u"007", 7},
      {u"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {u"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {u"9223372036854775808", std::nullopt},
      {u"99999999999999999999999", std::nullopt},
      {u" 24", std::nullopt},
      {u"24 ", std::nullopt},
      {u"24\n", std::nullopt},
      {u"24h", std::nullopt},
      {u"", std::nullopt},
      {u"+", std::nullopt},
      {u"1_000", std::nullopt},
      {u"1.0", std::nullopt},
      {u"\uFF12\uFF14", std::nullopt},  // full-width digits
      {u"\u0662", std::nullopt},        // Arabic-Indic digit
  };
  for (const auto& c : cases) EXPECT_EQ(StrictNumber::parseInt(c.text), c.value) << QString::fromUtf16(c.text).toStdString();
}

TEST(StrictNumberTest, ParseDouble) {
  // Overflow is expected to give infinity, not nullopt. So a caller that needs a finite value has
  // to check for it itself.
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char16_t* text;
    // In hexadecimal the fraction digits count sixteenths, so "0x.8" is 8/16 = 0.5 and "0X1.8P1"
    // is 1.5 × 2^1 = 3. At least one digit must come before or after the point, so "0x", "0x." and
    // "0xp3" are refused.
    std::optional<double> value;
  } cases[] = {
      {u"1e3", 1000.0},
      {u".5", 0.5},
      {u"5.", 5.0},
      {u"+12.5", 12.5},
      {u"-0.25E-2", -0.0025},
      {u"0x1p4", 16.0},
      {u"0x.8", 0.5},
      {u"0X1.8P1", 3.0},
      {u"-0x10", -16.0},
      {u"0x1p-2", 0.25},
      {u"0x1p99999999999999999999", 1.0},  // exponent beyond 64 bits counts as 0
      {u"0x1p5000", inf},                   // held to 2000
      {u"1e400", inf},
      {u"1e-400", 0.0},
      {u"0x", std::nullopt},
      {u"0x.", std::nullopt},
      {u"0xp3", std::nullopt},
      {u"inf", std::nullopt},
      {u"NaN", std::nullopt},
      {u"infinity", std::nullopt},
      {u" 1", std::nullopt},
      {u"1 ", std::nullopt},
      {u"1,5", std::nullopt},
      {u"1_000", std::nullopt},
      {u".", std::nullopt},
      {u"e3", std::nullopt},
      {u"1e", std::nullopt},
      {u"1e+", std::nullopt},
      {u"", std::nullopt},
      {u"12.5GB", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrictNumber::parseDouble(c.text), c.value) << QString::fromUtf16(c.text).toStdString();
  }
}

}  // namespace
}  // namespace movaro
