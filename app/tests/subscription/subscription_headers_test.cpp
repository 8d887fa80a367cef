/*
 * Tests the two parsers that read subscription response headers. SubscriptionUserInfoParser turns
 * a "key=value; …" usage header into upload, download, total and an expiry, or into the
 * expireNever flag. SubscriptionProfileParser picks a display title and an update interval in
 * hours from header pairs, trying profile-title first and then the content-disposition file name.
 * Both give nullopt when nothing usable is found. The title path also runs through cleanedTitle
 * and isGenericTitle, which are tested on their own below.
 */
#include <gtest/gtest.h>

#include "core/subscription/subscription_profile_parser.h"
#include "core/subscription/subscription_user_info_parser.h"
#include "test_printers.h"

namespace movaro {

// Absent fields print as "none", and the expiry prints as epoch milliseconds, so a failure shows
// exactly which field differs.
void PrintTo(const SubscriptionUserInfo& info, std::ostream* os) {
  auto num = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("none"); };
  *os << "{up " << num(info.upload) << ", down " << num(info.download) << ", total " << num(info.total)
      << ", expire " << (info.expire ? std::to_string(info.expire->toMillisSinceEpoch()) : "none")
      << ", never " << info.expireNever << "}";
}

void PrintTo(const SubscriptionProfile& profile, std::ostream* os) {
  *os << "{title " << (profile.title ? profile.title->toStdString() : "none") << ", hours "
      << (profile.updateIntervalHours ? std::to_string(*profile.updateIntervalHours) : "none") << "}";
}

namespace {

using Info = SubscriptionUserInfo;
constexpr int64_t kSecond = 1000;
// Builds the expected expiry from whole epoch seconds. Expected expiries are whole seconds: a
// millisecond value loses its sub-second part, while a fractional seconds value is rounded.
std::optional<Instant> at(int64_t seconds) { return Instant::fromMillisSinceEpoch(seconds * kSecond); }

// Keys match in any case, blanks around keys and values are ignored, and a later piece replaces an
// earlier one. Values are read as doubles, so hex and exponent forms work, and halves round away
// from zero. A non-number, an infinite value or one at or beyond 2^63 is dropped, and a header
// left with no field is nullopt. 9223372036854774784 is 2^63 − 1024, the largest double below
// 2^63, so it still fits. A total of 0 or below is dropped.
TEST(SubscriptionUserInfoParserTest, Parse) {
  const struct {
    const char* name;
    QString value;
    std::optional<Info> info;
  } cases[] = {
      {"tidy", u"upload=1024; download=2048; total=10737418240; expire=1767225600"_qs,
       Info{1024, 2048, 10737418240, at(1767225600), false}},
      {"upper-case keys, blanks, trailing ;", u" UPLOAD = 1 ;Download=2;  TOTAL =3 ; EXPIRE= 1767225600 ;"_qs,
       Info{1, 2, 3, at(1767225600), false}},
      {"total 0 gives no total", u"upload=1; total=0"_qs, Info{1, {}, {}, {}, false}},
      {"negative total", u"total=-5"_qs, Info{{}, {}, {}, {}, false}},
      {"halves away from zero", u"upload=12.5; download=-2.5"_qs, Info{13, -3, {}, {}, false}},
      {"not a number is ignored", u"upload=abc; download=7"_qs, Info{{}, 7, {}, {}, false}},
      {"later piece wins", u"total=5; total=9"_qs, Info{{}, {}, 9, {}, false}},
      {"hex and exponent forms", u"total=0x10; upload=1e3"_qs, Info{1000, {}, 16, {}, false}},
      {"only other keys", u"foo=1; bar=2"_qs, std::nullopt},
      {"no pairs", u"garbage"_qs, std::nullopt},
      {"empty", QString(), std::nullopt},
      {"absurd number", u"total=1e300"_qs, std::nullopt},
      {"just below 2^63", u"total=9223372036854774784"_qs, Info{{}, {}, 9223372036854774784, {}, false}},
      {"2^63", u"total=9223372036854775808"_qs, std::nullopt},
      {"infinity", u"total=1e999"_qs, std::nullopt},
      {"words", u"total=inf; upload=nan"_qs, std::nullopt},
      {"empty expire never expires", u"expire="_qs, Info{{}, {}, {}, {}, true}},
      {"expire 0 never expires", u"total=1; expire=0"_qs, Info{{}, {}, 1, {}, true}},
      {"negative expire never expires", u"expire=-1"_qs, Info{{}, {}, {}, {}, true}},
      {"milliseconds", u"expire=1767225600999"_qs, Info{{}, {}, {}, at(1767225600), false}},
      {"fraction of seconds rounds", u"expire=1767225600.5"_qs, Info{{}, {}, {}, at(1767225601), false}},
      {"small expire: neither", u"expire=5"_qs, Info{{}, {}, {}, {}, false}},
      {"year 2100 is the last second", u"expire=4102444800"_qs, Info{{}, {}, {}, at(4102444800), false}},
      {"beyond 2100 never expires", u"expire=4102444801"_qs, Info{{}, {}, {}, {}, true}},
      {"milliseconds far beyond 2100", u"expire=99999999999999"_qs, Info{{}, {}, {}, {}, true}},
      {"expire not a number is ignored", u"expire=soon"_qs, std::nullopt},
      {"later expire replaces", u"expire=1767225600; expire="_qs, Info{{}, {}, {}, {}, true}},
      {"latin-1 text: U+00A0 is a blank", QString::fromLatin1("upload=1\xA0; total=\xE9"), Info{1, {}, {}, {}, false}},
  };
  // For expire, an empty value, 0 or a negative value sets expireNever. A value past 4102444800
  // seconds, whether given in seconds or in milliseconds, also sets it. A small value like 5 sets
  // neither field. A later expire piece replaces an earlier instant.
  for (const auto& c : cases) EXPECT_EQ(SubscriptionUserInfoParser::parse(c.value), c.info) << c.name;
}

// ASSERT_TRUE stops the test before the two optionals are dereferenced if either parse fails.
TEST(SubscriptionUserInfoParserTest, SecondsAndMillisecondsGiveTheSameInstant) {
  const auto seconds = SubscriptionUserInfoParser::parse(u"expire=1735689600"_qs);
  const auto millis = SubscriptionUserInfoParser::parse(u"expire=1735689600123"_qs);
  ASSERT_TRUE(seconds && millis);
  EXPECT_EQ(seconds->expire, millis->expire);
}

using Pairs = SubscriptionProfileParser::HeaderPairs;
using Profile = SubscriptionProfile;

// Standard padded Base64 of the UTF-8 bytes, used to build "base64:" title values.
QString b64(const QString& text) { return QString::fromLatin1(text.toUtf8().toBase64()); }

// Header names match in any case, and the last non-empty value of a repeated header wins. A
// "base64:" title, with the prefix in any case, may use the standard or the URL-safe unpadded
// alphabet. A title header that is empty or that fails to decode still blocks the plain filename,
// but not filename*. filename* beats filename and is read as UTF-8 or Latin-1, with Latin-1 as the
// fallback for an unknown charset. Only the first filename* is tried, and if its UTF-8 is invalid,
// the plain filename is used.
TEST(SubscriptionProfileParserTest, Parse) {
  // Eighty copies of one character, each a single cluster, so the 64-cluster cut keeps exactly 64.
  const QString eighty = QString(80, u'名');
  const struct {
    const char* name;
    Pairs headers;
    std::optional<Profile> profile;
  } cases[] = {
      {"plain title", {{u"Profile-Title"_qs, u"  My Cloud  "_qs}}, Profile{u"My Cloud"_qs, {}}},
      {"base64 title", {{u"profile-title"_qs, u"base64:"_qs + b64(u"我的机场"_qs)}}, Profile{u"我的机场"_qs, {}}},
      {"base64 prefix in any case", {{u"profile-title"_qs, u"BaSe64:"_qs + b64(u"Sky"_qs)}}, Profile{u"Sky"_qs, {}}},
      {"base64 url-safe unpadded",
       {{u"profile-title"_qs, u"base64:"_qs + QString::fromLatin1(QByteArray("\xE2\x9C\x88\xEF\xB8\x8F ok?>")
                                                                     .toBase64(QByteArray::Base64UrlEncoding |
                                                                               QByteArray::OmitTrailingEquals))}},
       Profile{u"✈️ ok?>"_qs, {}}},
      {"bad base64 title shuts out the plain file name",
       {{u"profile-title"_qs, u"base64:@@@"_qs}, {u"content-disposition"_qs, u"attachment; filename=Cloud.yaml"_qs}},
       std::nullopt},
      {"bad base64 title still allows filename*",
       {{u"profile-title"_qs, u"base64:@@@"_qs},
        {u"content-disposition"_qs, u"attachment; filename*=UTF-8''%E4%BA%91.yaml"_qs}},
       Profile{u"云"_qs, {}}},
      {"generic title", {{u"profile-title"_qs, u"clash"_qs}}, std::nullopt},
      {"type and time stamp", {{u"profile-title"_qs, u"xboard_1700000000"_qs}}, std::nullopt},
      {"extension stripped, then generic", {{u"profile-title"_qs, u"config.yaml"_qs}}, std::nullopt},
      {"generic title falls back to the file name",
       {{u"profile-title"_qs, u"Clash.Meta"_qs}, {u"content-disposition"_qs, u"attachment; filename*=utf-8''Sky"_qs}},
       Profile{u"Sky"_qs, {}}},
      {"quoted file name without extension",
       {{u"content-disposition"_qs, u"attachment; filename=\"Sky Net.yaml\""_qs}}, Profile{u"Sky Net"_qs, {}}},
      {"filename* wins over filename",
       {{u"content-disposition"_qs,
         u"attachment; filename=\"plain.yaml\"; filename*=UTF-8''%E6%98%9F%E9%99%85%E4%BA%91.yaml"_qs}},
       Profile{u"星际云"_qs, {}}},
      {"filename* in latin-1",
       {{u"content-disposition"_qs, u"attachment; filename*=ISO-8859-1'en'caf%E9"_qs}}, Profile{u"café"_qs, {}}},
      {"filename* unknown charset, latin-1 fallback",
       {{u"content-disposition"_qs, u"attachment; filename*=''caf%E9"_qs}}, Profile{u"café"_qs, {}}},
      {"filename* invalid utf-8 falls back to filename",
       {{u"content-disposition"_qs, u"attachment; filename*=utf-8''%FF; filename=backup"_qs}},
       Profile{u"backup"_qs, {}}},
      {"only the first filename* is tried",
       {{u"content-disposition"_qs, u"attachment; filename*=utf-8''%FF; filename*=utf-8''Second"_qs}}, std::nullopt},
      {"semicolon inside quotes",
       {{u"content-disposition"_qs, u"attachment; filename=\"a;b \\\"c\\\".txt\""_qs}}, Profile{u"a;b \"c\""_qs, {}}},
      {"interval", {{u"profile-update-interval"_qs, u"24"_qs}}, Profile{{}, 24}},
      {"interval with plus", {{u"profile-update-interval"_qs, u" +24 "_qs}}, Profile{{}, 24}},
      {"interval 0", {{u"profile-update-interval"_qs, u"0"_qs}}, std::nullopt},
      {"interval 721", {{u"profile-update-interval"_qs, u"721"_qs}}, std::nullopt},
      {"interval 720", {{u"profile-update-interval"_qs, u"720"_qs}}, Profile{{}, 720}},
      {"interval with a letter", {{u"profile-update-interval"_qs, u"24h"_qs}}, std::nullopt},
      {"interval absurd", {{u"profile-update-interval"_qs, u"99999999999999999999"_qs}}, std::nullopt},
      {"last non-empty value wins",
       {{u"profile-title"_qs, u"First"_qs}, {u"PROFILE-TITLE"_qs, u"Second"_qs}, {u"profile-title"_qs, QString()}},
       Profile{u"Second"_qs, {}}},
      {"empty title header still shuts out the plain file name",
       {{u"profile-title"_qs, QString()}, {u"content-disposition"_qs, u"attachment; filename=Sky"_qs}},
       std::nullopt},
      {"long title cut to 64 clusters", {{u"profile-title"_qs, eighty}}, Profile{QString(64, u'名'), {}}},
      {"control characters dropped, blanks folded",
       {{u"profile-title"_qs, u"\u0001My\u0085\u3000 \t Cloud\u009F"_qs}}, Profile{u"My Cloud"_qs, {}}},
      {"nothing", {{u"x-other"_qs, u"1"_qs}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SubscriptionProfileParser::parse(c.headers), c.profile) << c.name;
}

// A header with several values behaves like repeated pairs: the empty second value does not
// replace "One".
TEST(SubscriptionProfileParserTest, ParseHeaderMap) {
  const QHash<QString, QStringList> headers = {
      {u"profile-title"_qs, {u"One"_qs, QString()}},
      {u"profile-update-interval"_qs, {u"12"_qs}},
  };
  EXPECT_EQ(SubscriptionProfileParser::parseHeaderMap(headers), (Profile{u"One"_qs, 12}));
}

// Blanks are folded and trimmed, and one trailing ".yaml", ".yml", ".json" or ".conf"-style ending
// is removed in any case, along with any blank left before it. ".tar" stays. A dot in the first
// position after trimming is not treated as an extension, so ".yaml" and " .conf" keep theirs.
// Text that is only invisible or control characters gives nullopt.
TEST(SubscriptionProfileParserTest, CleanedTitle) {
  const struct {
    QString text;
    std::optional<QString> cleaned;
  } cases[] = {
      {u"  a   b  "_qs, u"a b"_qs},
      {u"Sky.YML"_qs, u"Sky"_qs},
      {u".yaml"_qs, u".yaml"_qs},  // the dot is the first character
      {u"Sky .json"_qs, u"Sky"_qs},
      {u"Sky.yaml.txt"_qs, u"Sky.yaml"_qs},
      {u"Sky.tar"_qs, u"Sky.tar"_qs},
      {u" .conf"_qs, u".conf"_qs},
      {u"\u200B"_qs, std::nullopt},
      {u"\u0000\u0007"_qs, std::nullopt},
      {QString(), std::nullopt},
      {u"香港\t\U0001F600  节点"_qs, u"香港 \U0001F600 节点"_qs},
      // A lone surrogate is read as U+FFFD.
      {QString(QChar(0xD800)) + u"x"_qs, u"\uFFFDx"_qs},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubscriptionProfileParser::cleanedTitle(c.text), c.cleaned) << c.text.toStdString();
  }
  // A flag emoji counts as one cluster.
  const QString flags = QString::fromUcs4(U"\U0001F1ED\U0001F1F0", 2).repeated(70);
  // Each pair of regional indicators forms one cluster, so 70 pairs are cut to 64 pairs (128 code
  // points), not to 64 code points.
  EXPECT_EQ(SubscriptionProfileParser::cleanedTitle(flags), QString::fromUcs4(U"\U0001F1ED\U0001F1F0", 2).repeated(64));
}

// Known words match in any case, but only as the whole text, so "subs" is not generic. The
// word-underscore-digits pattern needs a prefix that starts with a letter and has no hyphen, and
// between 9 and 11 digits: 8 and 12 digits fail, and so does an empty prefix.
TEST(SubscriptionProfileParserTest, IsGenericTitle) {
  for (const QString& word : {u"v2board"_qs, u"XBoard"_qs, u"SSPanel-UIM"_qs, u"orvopanel"_qs, u"Clash.Meta"_qs,
                              u"mihomo"_qs, u"Subscribe"_qs, u"sub"_qs, u"DEFAULT"_qs, u"proxies"_qs,
                              u"a_123456789"_qs, u"clash2_12345678901"_qs}) {
    EXPECT_TRUE(SubscriptionProfileParser::isGenericTitle(word)) << word.toStdString();
  }
  for (const QString& word : {u"My Cloud"_qs, u"a_12345678"_qs, u"a_123456789012"_qs, u"1a_123456789"_qs,
                              u"a-b_123456789"_qs, u"subs"_qs, u"_123456789"_qs}) {
    EXPECT_FALSE(SubscriptionProfileParser::isGenericTitle(word)) << word.toStdString();
  }
}

}  // namespace
}  // namespace movaro
