/*
 * Tests SubscriptionUrl. tryValidate trims the text and returns it unchanged only for an http or
 * https URL that has a host, no user info, no blank or invisible format character, and a port from
 * 1 to 65535. validate applies the same rules but throws a MovaroFailure instead of returning
 * nullopt. requestUri builds the QUrl the fetcher requests, with the host converted to its ASCII
 * "xn--" form. isFetchable is a looser check, and displayHost gives a readable host for showing to
 * the user.
 */
#include "core/subscription/subscription_url.h"

#include <gtest/gtest.h>

#include "test_printers.h"

#include <QUrl>

#include "core/model/failure.h"

namespace movaro {
namespace {

TEST(SubscriptionUrlTest, TryValidate) {
  const struct {
    QString text;
    std::optional<QString> valid;
  } cases[] = {
      {u"  https://example.com/sub?token=abc \n"_qs, u"https://example.com/sub?token=abc"_qs},
      {u"http://example.com"_qs, u"http://example.com"_qs},  // plain http may be added
      {u"HTTPS://Example.com:443/x"_qs, u"HTTPS://Example.com:443/x"_qs},
      {u"https://[2001:db8::1]:8443/s"_qs, u"https://[2001:db8::1]:8443/s"_qs},
      {u"https://香港.example/订阅"_qs, u"https://香港.example/订阅"_qs},
      {u"https://h:65535"_qs, u"https://h:65535"_qs},
      {u"https://h:1"_qs, u"https://h:1"_qs},
      {u""_qs, std::nullopt},
      {u"   "_qs, std::nullopt},
      {u"https://exa mple.com"_qs, std::nullopt},
      {u"https://example.com/a b"_qs, std::nullopt},  // a blank anywhere inside
      {u"https://example.com/\u200Bx"_qs, std::nullopt},
      {u"https://example.com/\u0085x"_qs, std::nullopt},
      {u"https://example.com/\u200Ex"_qs, std::nullopt},  // format character
      {u"https://user@example.com"_qs, std::nullopt},
      {u"https://:pw@example.com"_qs, std::nullopt},
      {u"https://example.com:0"_qs, std::nullopt},
      {u"https://example.com:65536"_qs, std::nullopt},
      {u"https://example.com:99999999999"_qs, std::nullopt},
      {u"ftp://example.com"_qs, std::nullopt},
      {u"example.com/sub"_qs, std::nullopt},
      {u"https://"_qs, std::nullopt},
      {u"https:///path"_qs, std::nullopt},
      {u"https:example.com"_qs, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SubscriptionUrl::tryValidate(c.text), c.valid) << c.text.toStdString();
}

// What tryValidate accepts is what the fetcher can request: a label too long for any host name is
// refused by both, and never handed to the encoder.
TEST(SubscriptionUrlTest, ValidationAndRequestAgreeOnOverlongLabels) {
  QString distinct;
  // One long label of 20000 distinct characters, starting at U+4E00, placed next to the label made
  // of one repeated character.
  for (char32_t c = 0x4E00; distinct.size() < 20000; ++c) distinct += QString::fromUcs4(&c, 1);
  // The third text has a 64-character label whose encoded form is longer than the 63 octets a DNS
  // label may hold.
  const QString texts[] = {
      u"https://"_qs + QString(20000, u'例') + u".example/s"_qs,
      u"https://"_qs + distinct + u"/s"_qs,
      u"https://a."_qs + QString(64, u'例') + u"/s"_qs,
  };
  for (const QString& text : texts) {
    EXPECT_EQ(SubscriptionUrl::tryValidate(text), std::nullopt) << text.size();
    EXPECT_EQ(SubscriptionUrl::requestUri(text), std::nullopt) << text.size();
  }
  const QString usable = u"https://例子.测试/s"_qs;
  EXPECT_EQ(SubscriptionUrl::tryValidate(usable), usable);
  ASSERT_TRUE(SubscriptionUrl::requestUri(usable));
  // Each label is converted separately, so the two labels give two "xn--" parts.
  EXPECT_EQ(SubscriptionUrl::requestUri(usable)->host(QUrl::FullyEncoded), u"xn--fsqu00a.xn--0zwm56d"_qs);
}

// FAIL() reports a missing throw. The catch then checks the failure code and the user-facing
// message.
TEST(SubscriptionUrlTest, ValidateThrowsTheInputFailure) {
  EXPECT_EQ(SubscriptionUrl::validate(u" https://a.example "_qs), u"https://a.example"_qs);
  try {
    SubscriptionUrl::validate(u"ftp://a.example"_qs);
    FAIL() << "no failure";
  } catch (const MovaroFailure& failure) {
    EXPECT_EQ(failure.code(), FailureCode::invalidSubscriptionUrl);
    EXPECT_EQ(failure.message(), u"请输入有效的 HTTP 或 HTTPS 订阅链接"_qs);
  }
}

// The text is not trimmed, so a leading blank fails. User info passes here.
TEST(SubscriptionUrlTest, IsFetchable) {
  EXPECT_TRUE(SubscriptionUrl::isFetchable(u"HtTp://host"_qs));
  EXPECT_TRUE(SubscriptionUrl::isFetchable(u"https://user@host"_qs));  // judged again by the fetcher
  EXPECT_FALSE(SubscriptionUrl::isFetchable(u"https://"_qs));
  EXPECT_FALSE(SubscriptionUrl::isFetchable(u"ftp://host"_qs));
  EXPECT_FALSE(SubscriptionUrl::isFetchable(u" https://host"_qs));
}

// A percent-encoded host is decoded before it is converted, so both forms give the same ASCII
// host. An IPv6 address stays bracketed.
TEST(SubscriptionUrlTest, RequestUri) {
  const struct {
    QString text;
    std::optional<QString> uri;
  } cases[] = {
      {u"https://例子.测试/sub?x=1"_qs, u"https://xn--fsqu00a.xn--0zwm56d/sub?x=1"_qs},
      {u"https://%E4%BE%8B%E5%AD%90.example/s"_qs, u"https://xn--fsqu00a.example/s"_qs},
      {u"https://example.com:8443/a/b?c=d"_qs, u"https://example.com:8443/a/b?c=d"_qs},
      {u"https://[2001:db8::1]:8443/s"_qs, u"https://[2001:db8::1]:8443/s"_qs},
      {u"vmess:abc"_qs, std::nullopt},  // no host at all
      {u"http://ho st"_qs, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto uri = SubscriptionUrl::requestUri(c.text);
    // Compares the fully encoded string, which is the form that is sent on the wire.
    EXPECT_EQ(uri ? std::optional<QString>(uri->toString(QUrl::FullyEncoded)) : std::nullopt, c.uri)
        << c.text.toStdString();
  }
}

// Percent escapes in the host are decoded for display, an IPv6 address keeps its brackets but
// loses the port, and a missing or unparsable host gives nullopt.
TEST(SubscriptionUrlTest, DisplayHost) {
  EXPECT_EQ(SubscriptionUrl::displayHost(u"https://%E9%A6%99%E6%B8%AF.example/x"_qs), u"香港.example"_qs);
  EXPECT_EQ(SubscriptionUrl::displayHost(u"https://[::1]:80"_qs), u"[::1]"_qs);
  EXPECT_EQ(SubscriptionUrl::displayHost(u"https:///x"_qs), std::nullopt);
  EXPECT_EQ(SubscriptionUrl::displayHost(u"not a url at all ::"_qs), std::nullopt);
}

}  // namespace
}  // namespace movaro
