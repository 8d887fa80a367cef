#include "core/subscription/url_components.h"

#include <gtest/gtest.h>

#include "test_printers.h"

namespace movaro {
namespace {

using OptText = std::optional<QString>;
const OptText kNone;

struct Split {
  QString text;
  OptText scheme;
  OptText user;
  OptText password;
  OptText host;  // as written
  std::optional<int> port;
  bool portOverflow;
  QString path;
  OptText query;
};

TEST(UrlComponentsTest, SplitsTheParts) {
  const Split cases[] = {
      {u"https://example.com/sub?token=1#frag"_qs, u"https"_qs, kNone, kNone, u"example.com"_qs, {}, false,
       u"/sub"_qs, u"token=1"_qs},
      {u"HTTPS://Example.COM"_qs, u"HTTPS"_qs, kNone, kNone, u"Example.COM"_qs, {}, false, QString(), kNone},
      // A share link whose scheme is followed directly by data has no host.
      {u"vmess:eyJhZGQiOiIxLjIuMy40In0="_qs, u"vmess"_qs, kNone, kNone, kNone, {}, false,
       u"eyJhZGQiOiIxLjIuMy40In0="_qs, kNone},
      // The first ":" after a "/" gives no scheme.
      {u"a/b:c"_qs, kNone, kNone, kNone, kNone, {}, false, u"a/b:c"_qs, kNone},
      {u"//host:8080/p"_qs, kNone, kNone, kNone, u"host"_qs, 8080, false, u"/p"_qs, kNone},
      // Two at signs: the user information ends at the last one.
      {u"ss://a@b:pw@host.net:443"_qs, u"ss"_qs, u"a@b"_qs, u"pw"_qs,
       u"host.net"_qs, 443, false, QString(), kNone},
      {u"http://[2001:db8::1]:8443/x"_qs, u"http"_qs, kNone, kNone, u"[2001:db8::1]"_qs, 8443, false, u"/x"_qs,
       kNone},
      {u"http://[fe80::1%25en0]"_qs, u"http"_qs, kNone, kNone, u"[fe80::1%25en0]"_qs, {}, false, QString(), kNone},
      {u"http://host:0080"_qs, u"http"_qs, kNone, kNone, u"host"_qs, 80, false, QString(), kNone},
      {u"http://host:000"_qs, u"http"_qs, kNone, kNone, u"host"_qs, 0, false, QString(), kNone},
      {u"http://host:12345678901"_qs, u"http"_qs, kNone, kNone, u"host"_qs, {}, true, QString(), kNone},
      {u"http://host:0000000001"_qs, u"http"_qs, kNone, kNone, u"host"_qs, 1, false, QString(), kNone},
      {u"http://host:"_qs, u"http"_qs, kNone, kNone, u"host"_qs, {}, false, QString(), kNone},
      {u"http://user@host"_qs, u"http"_qs, u"user"_qs, kNone, u"host"_qs, {}, false, QString(), kNone},
      {u"http://:pw@host"_qs, u"http"_qs, QString(), u"pw"_qs, u"host"_qs, {}, false, QString(), kNone},
      {u"http:///path"_qs, u"http"_qs, kNone, kNone, QString(), {}, false, u"/path"_qs, kNone},
      {u"http://香港.example/"_qs, u"http"_qs, kNone, kNone, u"香港.example"_qs, {}, false, u"/"_qs, kNone},
      {u"x://h?a?b#c?d"_qs, u"x"_qs, kNone, kNone, u"h"_qs, {}, false, QString(), u"a?b"_qs},
  };
  for (const Split& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    const auto url = UrlComponents::parse(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->percentEncodedHost, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->portOverflow, c.portOverflow);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
  }
}

TEST(UrlComponentsTest, RefusesWhatIsNoUrl) {
  const QString cases[] = {
      u":nothing"_qs,                // empty scheme
      u"1http://host"_qs,            // scheme must begin with a letter
      u"ht tp://host"_qs,
      u"http://[::1"_qs,             // no closing bracket
      u"http://[]"_qs,
      u"http://[::1]x"_qs,           // anything but ":" after the bracket
      u"http://[::1]:8a"_qs,
      u"http://[::1 ]"_qs,
      u"http://host:8a0"_qs,         // a letter in the port
      u"http://host:-1"_qs,
      u"http://ho st"_qs,            // a blank in the host
      u"http://ho\u0007st"_qs,       // a control character
      u"http://ho\u200Dst"_qs,       // a format character
      u"http://ho\u00A0st"_qs,
      u"http://ho\u3000st"_qs,
      u"http://host%"_qs,            // "%" without two hex digits
      u"http://host%2"_qs,
      u"http://host%zz"_qs,
      u"http://ho\"st"_qs,
      u"http://ho<st"_qs,
  };
  for (const QString& text : cases) EXPECT_FALSE(UrlComponents::parse(text).has_value()) << text.toStdString();
}

TEST(UrlComponentsTest, HostIsDecoded) {
  EXPECT_EQ(UrlComponents::parse(u"https://%E9%A6%99%E6%B8%AF.example"_qs)->host(), u"香港.example"_qs);
  // Escapes that are not UTF-8 leave the host as written.
  EXPECT_EQ(UrlComponents::parse(u"https://a%FFb.example"_qs)->host(), u"a%FFb.example"_qs);
  EXPECT_EQ(UrlComponents::parse(u"mailto:x"_qs)->host(), std::nullopt);
}

TEST(UrlComponentsTest, QueryItems) {
  const auto url = UrlComponents::parse(
      u"movaro://import?url=https%3A%2F%2Fexample.com%2Fsub%3Fa%3D1&flag&=empty&bad=%FF&raw=%zz&plus=a+b&&%75rl=x"_qs);
  ASSERT_TRUE(url.has_value());
  const auto items = url->queryItems();
  ASSERT_TRUE(items.has_value());
  const QList<UrlQueryItem> expected = {
      {u"url"_qs, u"https://example.com/sub?a=1"_qs},
      {u"flag"_qs, std::nullopt},  // no "=": no value
      {QString(), u"empty"_qs},
      {u"bad"_qs, std::nullopt},   // decodes to invalid UTF-8
      {u"raw"_qs, u"%zz"_qs},      // escapes not all valid: kept as written
      {u"plus"_qs, u"a+b"_qs},     // "+" is no blank
      {QString(), std::nullopt},   // an empty piece
      {u"url"_qs, u"x"_qs},
  };
  EXPECT_EQ(*items, expected);
  EXPECT_FALSE(UrlComponents::parse(u"https://h/p"_qs)->queryItems().has_value());
  EXPECT_EQ(UrlComponents::parse(u"https://h/p?"_qs)->queryItems(), QList<UrlQueryItem>({{QString(), std::nullopt}}));
}

}  // namespace
}  // namespace movaro
