/*
 * Tests TextCodecs, the low-level decoders the subscription parsers share. utf8Strict refuses any
 * malformed UTF-8 and drops a single leading byte-order mark. utf8OrLatin1 keeps valid UTF-8
 * sequences and reads each other byte as Latin-1. base64Decode accepts only padded standard
 * Base64. removingPercentEncoding decodes %XX escapes one level into UTF-8, and
 * hasOnlyValidPercentEscapes checks the form of each escape.
 */
#include "core/subscription/text_codecs.h"

#include <gtest/gtest.h>

#include "test_printers.h"

namespace movaro {
namespace {

// A named nullopt keeps the failing rows of the tables short.
std::optional<QString> none() { return std::nullopt; }

// Empty input gives an empty string, not nullopt. Overlong forms, encoded surrogates, values above
// U+10FFFF and truncated sequences are all refused.
TEST(TextCodecsTest, Utf8Strict) {
  const struct {
    QByteArray bytes;
    std::optional<QString> text;
  } cases[] = {
      {QByteArray(""), QString()},
      {QByteArray("plain"), QStringLiteral("plain")},
      {QByteArray("\xE9\xA6\x99\xE6\xB8\xAF"), QStringLiteral("香港")},
      {QByteArray("\xEF\xBB\xBFhi"), QStringLiteral("hi")},                       // one byte-order mark dropped
      {QByteArray("\xEF\xBB\xBF\xEF\xBB\xBFhi"), QStringLiteral("\uFEFFhi")},    // only one
      {QByteArray("a\xEF\xBB\xBF"), QStringLiteral("a\uFEFF")},                  // not at the start: kept
      {QByteArray("\xF0\x9F\x87\xAD"), QString::fromUcs4(U"\U0001F1ED", 1)},
      {QByteArray("a\x80z"), none()},                  // lone continuation byte
      {QByteArray("\xE9\xA6"), none()},                // truncated at the end
      {QByteArray("\xC0\xAF"), none()},                // overlong
      {QByteArray("\xED\xA0\x80"), none()},            // encoded surrogate
      {QByteArray("\xF4\x90\x80\x80"), none()},        // above U+10FFFF
      {QByteArray("\xFF"), none()},
  };
  for (const auto& c : cases) EXPECT_EQ(TextCodecs::utf8Strict(c.bytes), c.text) << c.bytes.toHex().constData();
}

// "\xE9" alone opens a three-byte sequence that never completes, so it is read as Latin-1 'é'. The
// valid pair "\xC3\xA9" decodes as UTF-8 to the same 'é'.
TEST(TextCodecsTest, Utf8OrLatin1FallsBackPerByte) {
  EXPECT_EQ(TextCodecs::utf8OrLatin1(QByteArray("a\x80z")), QString::fromUcs4(U"a\u0080z", 3));
  EXPECT_EQ(TextCodecs::utf8OrLatin1(QByteArray("caf\xE9")), QStringLiteral("café"));
  EXPECT_EQ(TextCodecs::utf8OrLatin1(QByteArray("caf\xC3\xA9")), QStringLiteral("café"));
}

// The length must be a multiple of four, with at most two '=' at the end and none in the middle.
// The URL-safe characters, blanks and line breaks are refused. Empty input gives an empty byte
// array.
TEST(TextCodecsTest, Base64DecodeIsStrict) {
  const struct {
    const char* text;
    std::optional<QByteArray> bytes;
  } cases[] = {
      {"", QByteArray()},
      {"YWJj", QByteArray("abc")},
      {"YWI=", QByteArray("ab")},
      {"YQ==", QByteArray("a")},
      {"+/+/", QByteArray("\xFB\xFF\xBF")},
      {"YWJjZ", std::nullopt},    // five characters
      {"YWI", std::nullopt},      // unpadded
      {"YQ=", std::nullopt},
      {"-_-_", std::nullopt},     // URL-safe alphabet
      {"Y===", std::nullopt},     // three padding characters
      {"====", std::nullopt},
      {"YQ==YWJj", std::nullopt}, // padding in the middle
      {"YW=j", std::nullopt},
      {"YW J", std::nullopt},
      {"YWJ\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TextCodecs::base64Decode(QString::fromLatin1(c.text)), c.bytes) << c.text;
  EXPECT_EQ(TextCodecs::base64Decode(QStringLiteral("香港ab")), std::nullopt);
}

// A '%' without two hex digits after it makes the whole decode fail, even at the end, as in
// "100%". Decoded bytes must be UTF-8. '+' is not read as a blank here, unlike in fragmentName,
// and "%2525" shows that only one level is decoded.
TEST(TextCodecsTest, RemovingPercentEncoding) {
  const struct {
    QString text;
    std::optional<QString> decoded;
  } cases[] = {
      {QStringLiteral("no escapes %"), none()},
      {QStringLiteral("plain"), QStringLiteral("plain")},
      {QStringLiteral("a%20b"), QStringLiteral("a b")},
      {QStringLiteral("%e9%a6%99%E6%B8%AF"), QStringLiteral("香港")},
      {QStringLiteral("香%20港"), QStringLiteral("香 港")},
      {QStringLiteral("100%"), none()},
      {QStringLiteral("%4"), none()},
      {QStringLiteral("%zz"), none()},
      {QStringLiteral("%C3%28"), none()},  // invalid UTF-8
      {QStringLiteral("%80"), none()},
      {QStringLiteral("%2525"), QStringLiteral("%25")},  // one level only
      {QStringLiteral("+"), QStringLiteral("+")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextCodecs::removingPercentEncoding(c.text), c.decoded) << c.text.toStdString();
  }
  // A text without "%" comes back unchanged, even one with unusual characters.
  EXPECT_EQ(TextCodecs::removingPercentEncoding(QStringLiteral("\uFEFFx")), QStringLiteral("\uFEFFx"));
}

// Empty text passes, and hex digits may be in either case. A '%' that is cut short or followed by
// a non-hex character fails.
TEST(TextCodecsTest, HasOnlyValidPercentEscapes) {
  EXPECT_TRUE(TextCodecs::hasOnlyValidPercentEscapes(u""));
  EXPECT_TRUE(TextCodecs::hasOnlyValidPercentEscapes(u"a%2Fb%2f"));
  EXPECT_FALSE(TextCodecs::hasOnlyValidPercentEscapes(u"a%2"));
  EXPECT_FALSE(TextCodecs::hasOnlyValidPercentEscapes(u"%g0"));
  EXPECT_FALSE(TextCodecs::hasOnlyValidPercentEscapes(u"%"));
}

}  // namespace
}  // namespace movaro
