// Hostile and malformed input through every reader of subscription texts: each
// gives its answer or a clean none, never a crash (run under ASan/UBSan too).
#include <gtest/gtest.h>

#include <random>

#include "core/model/apple_text.h"
#include "core/subscription/import_links.h"
#include "core/subscription/punycode.h"
#include "core/subscription/share_link_naming.h"
#include "core/subscription/status_line_parser.h"
#include "core/subscription/strict_number.h"
#include "core/subscription/subscription_profile_parser.h"
#include "core/subscription/subscription_text_format.h"
#include "core/subscription/subscription_url.h"
#include "core/subscription/subscription_user_info_parser.h"
#include "core/subscription/text_codecs.h"
#include "core/subscription/url_components.h"
#include "test_printers.h"

namespace movaro {
namespace {

// A fixed instant handed to the status-line parsers, so their results do not depend on the clock.
const Instant kNow = Instant::fromMillisSinceEpoch(1748800000000);

// Runs every reader on one text and checks the promises that hold for any input.
void readEverything(const QString& text) {
  // Most calls here only have to return without crashing, and their results are discarded. The
  // expectations check the few promises that hold for any text: a validated URL equals the trimmed
  // input and is fetchable, a parsed port lies between 0 and 999999999, and a cleaned title is
  // non-empty and at most 64 graphemes long.
  const DefaultImportLinkRules rules;
  if (const auto valid = SubscriptionUrl::tryValidate(text)) {
    EXPECT_EQ(*valid, AppleText::trimWhitespacesAndNewlines(text));
    EXPECT_TRUE(SubscriptionUrl::isFetchable(*valid));
    EXPECT_TRUE(SubscriptionUrl::requestUri(*valid));
  }
  SubscriptionUrl::requestUri(text);
  SubscriptionUrl::displayHost(text);
  if (const auto url = UrlComponents::parse(text)) {
    url->host();
    url->queryItems();
    if (url->port) {
      EXPECT_GE(*url->port, 0);
      EXPECT_LE(*url->port, 999999999);
    }
  }
  rules.parseDeepLink(text);
  rules.classifyQrPayload(text);
  rules.previewOf(text);
  SubscriptionTextFormat::detect(text);
  SubscriptionTextFormat::shareLinkLines(text);
  ShareLinkNaming::fragmentName(text);
  ShareLinkNaming::host(text);
  StatusLineParser::fromBody(text, kNow);
  StatusLineParser::parseLines(text, kNow);
  SubscriptionUserInfoParser::parse(text);
  // The same text goes in as the value of three headers at once.
  SubscriptionProfileParser::parse({{u"profile-title"_qs, text},
                                    {u"content-disposition"_qs, text},
                                    {u"profile-update-interval"_qs, text}});
  SubscriptionProfileParser::filename(text, true);
  if (const auto title = SubscriptionProfileParser::cleanedTitle(text)) {
    EXPECT_FALSE(title->isEmpty());
    EXPECT_LE(AppleText::graphemeLength(*title), 64);
  }
  TextCodecs::removingPercentEncoding(text);
  TextCodecs::base64Decode(text);
  StrictNumber::parseInt(text);
  StrictNumber::parseDouble(text);
  Punycode::hostToAscii(text);
}

TEST(BadInputTest, RandomTexts) {
  // A fixed seed makes every run use the same texts, and SCOPED_TRACE names the failing round.
  std::mt19937 random(20240501);
  // Characters picked for parser edge cases: URL delimiters, quotes and backslash, tab, CR and LF,
  // no-break, zero-width and ideographic spaces, CJK text, a full-width colon and fragments of
  // STATUS, REMARKS and xn--.
  const QString alphabet = u"aZ09:/?#@[]%=&+-_.;'\"\\ \t\r\n\u00A0\u200B\u3000香港↑↓♥：=STATUSREMARKSxn--"_qs;
  for (int round = 0; round < 3000; ++round) {
    const int length = int(random() % 80);
    QString text;
    for (int i = 0; i < length; ++i) {
      // One character in four is any 16-bit unit; the rest come from the alphabet.
      switch (random() % 4) {
        case 0:
          text += QChar(char16_t(random() % 0x10000));  // lone surrogates included
          break;
        default:
          text += alphabet[qsizetype(random() % alphabet.size())];
      }
    }
    if (round % 3 == 0) text.prepend(QStringList{u"https://"_qs, u"movaro://import?url="_qs, u"vmess://"_qs,
                                                 u"STATUS="_qs, u"base64:"_qs, u"0x"_qs}[round % 6]);
    SCOPED_TRACE(round);
    readEverything(text);
  }
}

TEST(BadInputTest, RandomBytes) {
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    QByteArray bytes;
    const int length = int(random() % 64);
    for (int i = 0; i < length; ++i) bytes += char(random() % 256);
    const auto strict = TextCodecs::utf8Strict(bytes);
    if (strict) {
      // Strict decoding loses nothing but one leading byte-order mark.
      EXPECT_EQ(strict->toUtf8(), bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes);
    }
    // Each byte string is then read three ways: one character per byte, as UTF-8, and as its
    // Base64 text.
    TextCodecs::utf8OrLatin1(bytes);
    readEverything(QString::fromLatin1(bytes));
    readEverything(QString::fromUtf8(bytes));
    readEverything(QString::fromLatin1(bytes.toBase64()));
  }
}

TEST(BadInputTest, HugeInputs) {
  // 20000 copies of one share link, both plain and Base64-wrapped. Both forms must be detected as
  // a share-link list, and the wrapped form must split back into 20000 lines.
  const QString links = u"ss://YWVzLTI1Ni1nY206cHc=@1.2.3.4:8388#%E9%A6%99%E6%B8%AF\n"_qs.repeated(20000);
  const QString wrapped = QString::fromLatin1(links.toUtf8().toBase64());
  EXPECT_EQ(SubscriptionTextFormat::detect(links), SubscriptionFormat::shareLinkList);
  EXPECT_EQ(SubscriptionTextFormat::detect(wrapped), SubscriptionFormat::shareLinkList);
  EXPECT_EQ(SubscriptionTextFormat::shareLinkLines(wrapped).size(), 20000);

  // Deep nesting must not exhaust the stack of the JSON reader.
  const QString deep = QString(200000, u'{') + QString(200000, u'}');
  // 200000 nested objects must not count as SIP008, while arrays nested just as deep inside an
  // object value still look like a config.
  EXPECT_FALSE(SubscriptionTextFormat::isSip008(deep));
  const QString deepArrays = u"{\"a\":"_qs + QString(200000, u'[') + QString(200000, u']') + u"}"_qs;
  EXPECT_TRUE(SubscriptionTextFormat::looksLikeConfig(deepArrays));

  const QString longLine = QString(3000000, u'a');
  readEverything(longLine);
  readEverything(u"https://"_qs + longLine);
  readEverything(u"movaro://import?url="_qs + QString(1000000, u'%'));
  // Five thousand hex digits overflow a double, so parseDouble gives infinity rather than none.
  EXPECT_EQ(StrictNumber::parseDouble(u"0x"_qs + QString(5000, u'f')), std::numeric_limits<double>::infinity());
  const auto nan = StrictNumber::parseDouble(u"0x"_qs + QString(5000, u'f') + u"p-2000"_qs);
  ASSERT_TRUE(nan.has_value());
  // parseDouble returns a value for this text, yet the user-info parser must refuse a total built
  // from it.
  EXPECT_FALSE(SubscriptionUserInfoParser::parse(u"total="_qs + u"0x"_qs + QString(5000, u'f') + u"p-2000"_qs));
  // A decimal overflow also gives infinity, while parseInt gives none for a hundred thousand
  // nines.
  EXPECT_EQ(StrictNumber::parseDouble(u"1"_qs + QString(100000, u'0')), std::numeric_limits<double>::infinity());
  EXPECT_EQ(StrictNumber::parseInt(QString(100000, u'9')), std::nullopt);
}

}  // namespace
}  // namespace movaro
