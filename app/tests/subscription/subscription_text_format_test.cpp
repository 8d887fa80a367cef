/*
 * Tests SubscriptionTextFormat, which sorts a downloaded body into a share-link list, a full
 * configuration, or unknown. detect looks at the text itself and at its Base64 decoding, but does
 * not decode a second time. decodedBase64 is a lenient decoder that skips blanks and line breaks
 * and requires the result to be UTF-8. shareLinkLines returns the trimmed link lines, taken from
 * the plain text or from its decoding. base64Lines and kLinks build the wrapped Base64 bodies used
 * as input.
 */
#include "core/subscription/subscription_text_format.h"

#include <gtest/gtest.h>

#include "test_printers.h"

namespace movaro {
namespace {

// Standard padded Base64 of the UTF-8 text, cut into lines of width characters and joined with
// '\n' without a trailing break. For example, width 76 gives full lines of 76 and a shorter last
// line.
QString base64Lines(const QString& text, int width) {
  const QString encoded = QString::fromLatin1(text.toUtf8().toBase64());
  QStringList lines;
  for (qsizetype i = 0; i < encoded.size(); i += width) lines.append(encoded.mid(i, width));
  return lines.join(u'\n');
}

// Four links with different schemes, including a bracketed IPv6 host and a percent-encoded
// fragment. The shareLinkLines check below expects exactly these 4.
const QString kLinks = u"vmess://eyJhZGQiOiIxLjIuMy40In0=\n"
                       u"trojan://pw@host.example:443#%E9%A6%99%E6%B8%AF%2001\n"
                       u"ss://YWVzLTI1Ni1nY206cHc=@1.2.3.4:8388#JP\n"
                       u"hysteria2://auth@[2001:db8::1]:443?sni=x#US 02\n"_qs;

TEST(SubscriptionTextFormatTest, Detect) {
  // Base64 of already wrapped Base64. detect gives unknown here, which pins the single level of
  // decoding.
  const QString twiceWrapped = QString::fromLatin1(base64Lines(kLinks, 76).toUtf8().toBase64());
  QString urlSafeUnpadded = QString::fromLatin1(
      kLinks.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  const struct {
    const char* name;
    QString body;
    SubscriptionFormat format;
  } cases[] = {
      {"empty", QString(), SubscriptionFormat::unknown},
      {"blank", u" \n\t\u3000 "_qs, SubscriptionFormat::unknown},
      {"pasted address", u"  https://sub.example.com/api?token=1\n"_qs, SubscriptionFormat::unknown},
      {"links", kLinks, SubscriptionFormat::shareLinkList},
      {"indented capital scheme on the third line", u"# comment\nplain text\n  TROJAN://pw@h.example:1\n"_qs,
       SubscriptionFormat::shareLinkList},
      {"tab before the scheme", u"\tss://abc"_qs, SubscriptionFormat::shareLinkList},
      {"unknown scheme", u"wireguard://abc\nhttp2://x"_qs, SubscriptionFormat::unknown},
      {"sip008", u"{\"version\": 1, \"servers\": []}"_qs, SubscriptionFormat::shareLinkList},
      {"json without servers is a configuration", u"{\"version\": 1}"_qs, SubscriptionFormat::fullConfig},
      {"servers not an array", u"{\"version\": 1, \"servers\": {}}"_qs, SubscriptionFormat::fullConfig},
      {"engine json", u"{\"outbounds\": [{\"type\": \"direct\"}]}"_qs, SubscriptionFormat::fullConfig},
      {"yaml mixed-port", u"# generated\n\nmixed-port: 7890\nallow-lan: false\n"_qs, SubscriptionFormat::fullConfig},
      {"yaml quoted key", u"\"proxies\": []"_qs, SubscriptionFormat::fullConfig},
      {"yaml with CR LF", u"\r\n  Proxy-Groups:\r\n"_qs, SubscriptionFormat::fullConfig},
      {"ports is no key", u"ports: 1\nname: x\n"_qs, SubscriptionFormat::unknown},
      {"commented key", u"# proxies: []\n"_qs, SubscriptionFormat::unknown},
      {"broken json with a key line", u"{\nrules: [\n"_qs, SubscriptionFormat::fullConfig},
      {"base64 links in 76-char lines", base64Lines(kLinks, 76), SubscriptionFormat::shareLinkList},
      {"base64 url-safe, unpadded", urlSafeUnpadded, SubscriptionFormat::shareLinkList},
      {"base64 yaml", QString::fromLatin1(QByteArray("port: 7890\nproxies: []\n").toBase64()),
       SubscriptionFormat::fullConfig},
      {"base64 of base64", twiceWrapped, SubscriptionFormat::unknown},
      {"base64 of plain words", QString::fromLatin1(QByteArray("hello there, friend").toBase64()),
       SubscriptionFormat::unknown},
      {"html", u"<!DOCTYPE html><html><body>login</body></html>"_qs, SubscriptionFormat::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(SubscriptionTextFormat::detect(c.body), c.format) << c.name;
}

TEST(SubscriptionTextFormatTest, IsSingleHttpUrl) {
  EXPECT_TRUE(SubscriptionTextFormat::isSingleHttpUrl(u"HTTPS://x"_qs));
  EXPECT_TRUE(SubscriptionTextFormat::isSingleHttpUrl(u"http://"_qs));
  EXPECT_FALSE(SubscriptionTextFormat::isSingleHttpUrl(u"https://a b"_qs));
  EXPECT_FALSE(SubscriptionTextFormat::isSingleHttpUrl(u"https://a\nhttps://b"_qs));
  EXPECT_TRUE(SubscriptionTextFormat::isSingleHttpUrl(u"https://a\u200Bb"_qs));  // U+200B is no blank here
  EXPECT_FALSE(SubscriptionTextFormat::isSingleHttpUrl(u"ftp://x"_qs));
}

// Padding is optional, the URL-safe alphabet is accepted, and blanks, line breaks, U+3000, U+2028
// and U+00A0 are skipped. U+200B is kept, so it makes the text invalid. A length that leaves 1
// after dividing by 4 (9 here) cannot carry a whole byte. "YWJj" decodes to only 3 bytes and is
// refused as too short. The decoded bytes must be UTF-8, and a leading byte-order mark is dropped.
TEST(SubscriptionTextFormatTest, DecodedBase64) {
  const struct {
    const char* name;
    QString text;
    std::optional<QString> decoded;
  } cases[] = {
      {"padded", u"aGVsbG8gd29ybGQ="_qs, u"hello world"_qs},
      {"unpadded", u"aGVsbG8gd29ybGQ"_qs, u"hello world"_qs},
      {"blanks and line breaks inside", u"aGVs bG8g\r\nd29y\tbGQ="_qs, u"hello world"_qs},
      {"url-safe", u"Pz8_Pz8-"_qs, QString(5, u'?') + u'>'},
      {"too short", u"YWJj"_qs, std::nullopt},
      {"length leaves 1", u"aGVsbG8gd"_qs, std::nullopt},
      {"not utf-8", QString::fromLatin1(QByteArray("\xff\xfe\xfd\xfc\xfb\xfa").toBase64()), std::nullopt},
      {"byte-order mark dropped", QString::fromLatin1(QByteArray("\xEF\xBB\xBFhello!").toBase64()), u"hello!"_qs},
      {"foreign character", u"aGVsbG8gd29ybGQ香"_qs, std::nullopt},
      {"wide blanks and line separators inside", u"aGVs\u3000bG8g\u2028d29y\u00A0bGQ="_qs, u"hello world"_qs},
      {"zero-width space kept", u"aGVsbG8g\u200Bd29ybGQ="_qs, std::nullopt},
      {"character beyond the first plane", u"aGVsbG8gd29ybGQ\U0001F600"_qs, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SubscriptionTextFormat::decodedBase64(c.text), c.decoded) << c.name;
}

TEST(SubscriptionTextFormatTest, ShareLinkLines) {
  const QString body = u"  # header\n"
                       u"vmess://one\r\n"
                       u"// vless://commented\n"
                       u"\n"
                       u"no scheme here\n"
                       u"\t trojan://two#名字 \u3000\n"
                       u"#ss://hidden\n"
                       u"custom://three"_qs;
  EXPECT_EQ(SubscriptionTextFormat::shareLinkLines(body),
            QStringList({u"vmess://one"_qs, u"trojan://two#名字"_qs, u"custom://three"_qs}));
  // The Base64 body in 64-character lines is decoded and gives back the four links of kLinks.
  EXPECT_EQ(SubscriptionTextFormat::shareLinkLines(base64Lines(kLinks, 64)).size(), 4);
  EXPECT_TRUE(SubscriptionTextFormat::shareLinkLines(u"   "_qs).isEmpty());
  // Base64 of text without links is not used.
  EXPECT_TRUE(
      SubscriptionTextFormat::shareLinkLines(QString::fromLatin1(QByteArray("no links in here").toBase64())).isEmpty());
}

}  // namespace
}  // namespace movaro
