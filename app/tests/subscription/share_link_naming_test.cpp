#include "core/subscription/share_link_naming.h"

#include <gtest/gtest.h>

#include "test_printers.h"

namespace movaro {
namespace {

TEST(ShareLinkNamingTest, FragmentName) {
  const struct {
    QString link;
    std::optional<QString> name;
  } cases[] = {
      {u"trojan://pw@h.example:443#%E9%A6%99%E6%B8%AF+01"_qs, u"香港 01"_qs},
      {u"ss://x@h:1#Tokyo%2001"_qs, u"Tokyo 01"_qs},
      {u"ss://x@h:1#100%"_qs, u"100%"_qs},         // a lone "%": used undecoded
      {u"ss://x@h:1#50%+off"_qs, u"50% off"_qs},   // undecoded, "+" still a blank
      {u"ss://x@h:1#%FF"_qs, u"%FF"_qs},           // not UTF-8
      {u"ss://x@h:1#  name \n"_qs, u"name"_qs},
      {u"ss://x@h:1#a#b"_qs, u"a#b"_qs},
      {u"ss://x@h:1#"_qs, std::nullopt},
      {u"ss://x@h:1#%20+"_qs, std::nullopt},
      {u"ss://x@h:1"_qs, std::nullopt},
  };
  // Printing the link on failure shows which row broke, since the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(ShareLinkNaming::fragmentName(c.link), c.name) << c.link.toStdString();
}

// A dotless candidate is refused unless it is localhost, in either case, or a bracketed address. A
// '+', a blank, an empty or unclosed bracket pair, or an empty authority after '@' gives nullopt.
TEST(ShareLinkNamingTest, Host) {
  const struct {
    QString link;
    std::optional<QString> host;
  } cases[] = {
      {u"hysteria2://auth@[2001:db8::1]:443?sni=x"_qs, u"2001:db8::1"_qs},
      {u"trojan://pw@node.example.com:443/path#x"_qs, u"node.example.com"_qs},
      {u"ss://a@b@1.2.3.4:8388"_qs, u"1.2.3.4"_qs},
      {u"socks5://localhost:1080"_qs, u"localhost"_qs},
      {u"socks5://LOCALHOST"_qs, u"LOCALHOST"_qs},
      {u"vmess://eyJhZGQiOiIxLjIuMy40In0="_qs, std::nullopt},  // a Base64 blob is no host
      {u"vmess://eyJhZGQiOiIxLjIuMy40In0"_qs, std::nullopt},   // no dot
      {u"ss://a+b.c:1"_qs, std::nullopt},
      {u"ss://[]:1"_qs, std::nullopt},
      {u"ss://[::1:1"_qs, std::nullopt},
      {u"ss://x@"_qs, std::nullopt},
      {u"no scheme at all"_qs, std::nullopt},
      {u"ss://a b.c:1"_qs, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ShareLinkNaming::host(c.link), c.host) << c.link.toStdString();
}

// The length bound lies between these two rows: 251 + 2 = 253 characters is accepted and 254 + 2 =
// 256 is refused.
TEST(ShareLinkNamingTest, IsPlausibleHost) {
  EXPECT_TRUE(ShareLinkNaming::isPlausibleHost(u"a.b"_qs));
  EXPECT_TRUE(ShareLinkNaming::isPlausibleHost(u"[::1]"_qs));
  EXPECT_FALSE(ShareLinkNaming::isPlausibleHost(u"[]"_qs));
  EXPECT_FALSE(ShareLinkNaming::isPlausibleHost(QString()));
  EXPECT_FALSE(ShareLinkNaming::isPlausibleHost(QString(254, u'a') + u".b"_qs));
  EXPECT_TRUE(ShareLinkNaming::isPlausibleHost(QString(251, u'a') + u".b"_qs));
}

}  // namespace
}  // namespace movaro
