/*
 * Checks parseShareLink on single share links and readSubscriptionText on whole subscription
 * bodies. Accepted links are compared only on the fields each case lists, so any other outbound
 * field goes unchecked. Rejected links must give a reason that contains a given phrase. That
 * reason must never contain the s3cret marker planted in each link, nor a doubled 链接. Bodies are
 * tested as plain lines, as Base64-wrapped text and as SIP008 JSON, across the line separators and
 * leading blanks a body may carry. Each body check counts entries, kept outbounds and skipped
 * lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "share_links.h"
#include "subscription_text.h"
#include "user_error.h"

namespace movaro::standin {
namespace {

using nlohmann::json;

// Used both inside links and as the expected uuid field.
const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
// 32 and 16 bytes of Base64, percent-encoded where a link needs it.
const std::string kKey32 = "Sr46nuUZ/IRGswXZ+a/c3ygbO5oUN30u/SlxIdYPVZc=";
// kKey32 with /, + and = percent-encoded; the wireguard case expects the parser to undo the
// encoding and give back kKey32 for both keys.
const std::string kKey32Url = "Sr46nuUZ%2FIRGswXZ%2Ba%2Fc3ygbO5oUN30u%2FSlxIdYPVZc%3D";
// Used only in the ss 2022 link, whose expected fields do not include the key.
const std::string kKey16Url = "7V1zaz%2BT1%2BXRw7M8i4b0kQ%3D%3D";

struct LinkCase {
  const char* what;
  std::string link;
  json expected;  // fields that must be present with these values
};

class ShareLinkAccepted : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ShareLinkAccepted, GivesTheOutbound) {
  const auto& c = GetParam();
  const auto result = parseShareLink(c.link);
  ASSERT_TRUE(result.outbound) << c.what << ": " << result.reason;
  // Reparsing the dump gives a plain json object to compare each expected field against.
  const json out = json::parse(result.outbound->dump());
  for (const auto& [key, value] : c.expected.items()) {
    // value(key, json()) yields null for a missing field, so an absent field fails against any
    // non-null expected value.
    EXPECT_EQ(out.value(key, json()), value) << c.what << " field " << key << " in " << out.dump();
  }
}

// Among the cases, the name is percent-decoded from the fragment and IPv6 brackets are dropped
// from server. An ss plugin parameter splits at its first ; into plugin and plugin_opts. trojan's
// p%40ss becomes p@ss, with sni and allowInsecure mapped into tls. tuic without a fragment is
// named host:port, and https without a port defaults to 443. wireguard addresses gain /32 or /128,
// and reserved becomes a list. Several ss and vmess cases carry the same user part with padding or
// / percent-encoded or raw.
INSTANTIATE_TEST_SUITE_P(
    Schemes, ShareLinkAccepted,
    ::testing::Values(
        LinkCase{"ss SIP002 Base64 user", "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#HK%20%E9%A6%99%E6%B8%AF",
                 {{"type", "shadowsocks"}, {"name", "HK 香港"}, {"server", "1.2.3.4"}, {"server_port", 8388},
                  {"method", "aes-256-gcm"}, {"password", "pass"}}},
        LinkCase{"ss 2022 percent-encoded user with plugin",
                 "ss://2022-blake3-aes-128-gcm:" + kKey16Url +
                     "@[2001:db8::1]:443/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dx.com#n",
                 {{"method", "2022-blake3-aes-128-gcm"}, {"server", "2001:db8::1"}, {"plugin", "obfs-local"},
                  {"plugin_opts", "obfs=http;obfs-host=x.com"}}},
        LinkCase{"ss legacy all Base64", "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwd0BleGFtcGxlLmNvbTo4Mzg4#old",
                 {{"method", "chacha20-ietf-poly1305"}, {"password", "pw"}, {"server", "example.com"},
                  {"server_port", 8388}, {"name", "old"}}},
        LinkCase{"vmess JSON", "vmess://eyJ2IjoiMiIsInBzIjoidm0iLCJhZGQiOiJ2LmV4YW1wbGUuY29tIiwicG9ydCI6IjQ0MyIsImlkIjoi"
                               "YjgzMTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwiYWlkIjoiMCIsIm5ldCI6IndzIiwiaG9zd"
                               "CI6ImguY29tIiwicGF0aCI6Ii9wIiwidGxzIjoidGxzIn0=",
                 {{"type", "vmess"}, {"name", "vm"}, {"server_port", 443}, {"uuid", kUuid}, {"alter_id", 0},
                  {"transport", {{"type", "ws"}, {"path", "/p"}, {"headers", {{"Host", "h.com"}}}}}}},
        LinkCase{"vless reality grpc",
                 "vless://" + kUuid + "@vl.example.com:443?security=reality&pbk=abc&sid=12&type=grpc&serviceName=g"
                                      "&flow=xtls-rprx-vision#vl",
                 {{"type", "vless"}, {"flow", "xtls-rprx-vision"},
                  {"transport", {{"type", "grpc"}, {"service_name", "g"}}}}},
        LinkCase{"trojan", "trojan://p%40ss@t.example.com:443?sni=s.com&allowInsecure=1#tr",
                 {{"type", "trojan"}, {"password", "p@ss"},
                  {"tls", {{"enabled", true}, {"server_name", "s.com"}, {"insecure", true}}}}},
        LinkCase{"hysteria2 short scheme with obfs", "hy2://auth@h.example.com:8443/?obfs=salamander&obfs-password=o#hy",
                 {{"type", "hysteria2"}, {"password", "auth"}, {"server_port", 8443},
                  {"obfs", {{"type", "salamander"}, {"password", "o"}}}}},
        LinkCase{"tuic", "tuic://" + kUuid + ":pw@tu.example.com:443?congestion_control=bbr&udp_relay_mode=quic",
                 {{"type", "tuic"}, {"uuid", kUuid}, {"password", "pw"}, {"congestion_control", "bbr"},
                  {"udp_relay_mode", "quic"}, {"name", "tu.example.com:443"}}},
        LinkCase{"socks with Base64 user", "socks://dTpw@127.0.0.1:1080#so",
                 {{"type", "socks"}, {"username", "u"}, {"password", "p"}}},
        LinkCase{"https proxy default port", "https://u:p@p.example.com#ht",
                 {{"type", "http"}, {"server_port", 443}, {"username", "u"}}},
        LinkCase{"ss Base64 user with percent-encoded padding", "ss://YWVzLTI1Ni1nY206cGFzczE%3D@1.2.3.4:8388#pad",
                 {{"method", "aes-256-gcm"}, {"password", "pass1"}, {"server", "1.2.3.4"}, {"name", "pad"}}},
        LinkCase{"ss standard Base64 user holding / and padding", "ss://YWVzLTEyOC1nY206cHc/Pg==@1.2.3.4:8388#slash",
                 {{"method", "aes-128-gcm"}, {"password", "pw?>"}, {"server", "1.2.3.4"}, {"server_port", 8388},
                  {"name", "slash"}}},
        LinkCase{"ss standard Base64 user holding /, padding percent-encoded",
                 "ss://YWVzLTEyOC1nY206cHc/Pg%3D%3D@[2001:db8::1]:443",
                 {{"password", "pw?>"}, {"server", "2001:db8::1"}, {"server_port", 443}}},
        LinkCase{"ss Base64 user ending in / before the path and plugin",
                 "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTprPj4/@h.example.com:443/?plugin=obfs-local%3Bobfs%3Dhttp#p",
                 {{"method", "chacha20-ietf-poly1305"}, {"password", "k>>?"}, {"server", "h.example.com"},
                  {"server_port", 443}, {"plugin", "obfs-local"}, {"plugin_opts", "obfs=http"}, {"name", "p"}}},
        LinkCase{"ss Base64 user with / percent-encoded", "ss://YWVzLTEyOC1nY206cHc%2FPg@1.2.3.4:8388",
                 {{"password", "pw?>"}, {"server", "1.2.3.4"}}},
        LinkCase{"vmess JSON with percent-encoded padding",
                 "vmess://eyJ2IjoiMiIsInBzIjoidm0iLCJhZGQiOiJ2LmV4YW1wbGUuY29tIiwicG9ydCI6IjQ0MyIsImlkIjoi"
                 "YjgzMTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwiYWlkIjoiMCIsIm5ldCI6IndzIiwiaG9zd"
                 "CI6ImguY29tIiwicGF0aCI6Ii9wIiwidGxzIjoidGxzIn0%3D",
                 {{"type", "vmess"}, {"name", "vm"}, {"server", "v.example.com"}, {"uuid", kUuid}}},
        LinkCase{"trojan password holding /", "trojan://pa/ss@t.example.com:443#t",
                 {{"password", "pa/ss"}, {"server", "t.example.com"}, {"server_port", 443}}},
        LinkCase{"wireguard", "wireguard://" + kKey32Url + "@w.example.com:51820?publickey=" + kKey32Url +
                                  "&address=10.0.0.2,fd00::2&reserved=1,2,3&mtu=1420#wg",
                 {{"type", "wireguard"}, {"private_key", kKey32}, {"peer_public_key", kKey32},
                  {"local_address", {"10.0.0.2/32", "fd00::2/128"}}, {"reserved", {1, 2, 3}}, {"mtu", 1420}}}));

// One refused link and a phrase its reason must contain.
struct RejectCase {
  const char* what;
  std::string link;
  std::string reasonPart;
};

class ShareLinkRejected : public ::testing::TestWithParam<RejectCase> {};

// Every link here carries s3cret where a password, key or id would go, so finding it in the reason
// means a secret leaked into the message.
TEST_P(ShareLinkRejected, GivesAReasonWithoutSecrets) {
  const auto& c = GetParam();
  const auto result = parseShareLink(c.link);
  EXPECT_FALSE(result.outbound) << c.what;
  EXPECT_NE(result.reason.find(c.reasonPart), std::string::npos) << c.what << ": " << result.reason;
  EXPECT_EQ(result.reason.find("s3cret"), std::string::npos) << c.what << ": " << result.reason;
  // The scheme's own words come first ("ss 链接"), so no reason may say "链接" again.
  EXPECT_EQ(result.reason.find("链接链接"), std::string::npos) << c.what << ": " << result.reason;
}

// Reasons are matched by substring. Both hysteria2 port lists made only of commas and blanks must
// give 端口无效. ss text that fits neither form gets a message distinct from an ss link that fails to
// parse at all.
INSTANTIATE_TEST_SUITE_P(
    Schemes, ShareLinkRejected,
    ::testing::Values(
        RejectCase{"2022 key of the wrong length", "ss://2022-blake3-aes-256-gcm:s3cret@h.com:1#x", "32 字节"},
        RejectCase{"unknown cipher", "ss://rot13:s3cret@h.com:1#x", "不支持的加密方式 rot13"},
        RejectCase{"missing port", "tuic://" + kUuid + ":s3cret@h.com#x", "缺少端口"},
        RejectCase{"vless id that is no id", "vless://s3cret-s3cret-s3cret-s3cret-s3cret-s3cret@h.com:1", "用户 ID"},
        RejectCase{"reality without public key", "vless://" + kUuid + "@h.com:1?security=reality", "公钥"},
        RejectCase{"wireguard key not 32 bytes", "wireguard://s3cret@h.com:1?publickey=abc&address=10.0.0.2", "私钥"},
        RejectCase{"unsupported transport", "vless://" + kUuid + "@h.com:1?type=kcp", "kcp"},
        RejectCase{"unknown scheme", "gopher://s3cret@h.com:1", "不支持的协议 gopher"},
        RejectCase{"hysteria2 port list of commas only", "hy2://s3cret@h:,", "端口无效"},
        RejectCase{"hysteria2 port list of blanks and commas", "hysteria2://s3cret@h.com: , ,", "端口无效"},
        RejectCase{"ss neither SIP002 nor Base64", "ss://s3cret!!", "ss 链接既不是 SIP002 也不是 Base64 形式"},
        RejectCase{"ss that is no link", "ss://s3cret@[h.com:1", "ss 链接格式不对"},
        RejectCase{"vmess that is no link", "vmess://s3cret@[h.com:1", "vmess 链接格式不对"}));

TEST(SubscriptionText, ReadsPlainBase64AndSip008Alike) {
  const std::string plain = "# comment\nss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#a\r\nfoo://x\n\ntrojan://pw@t.com:443#b\n";
  const auto fromPlain = readSubscriptionText(plain);
  EXPECT_EQ(fromPlain.entries, 3);
  ASSERT_EQ(fromPlain.outbounds.size(), 2u);
  EXPECT_EQ(fromPlain.outbounds[1]["name"], "b");
  ASSERT_EQ(fromPlain.skipped.size(), 1u);
  EXPECT_NE(fromPlain.skipped[0].find("第 3 行"), std::string::npos);

  // The same list wrapped in one level of Base64 (with a line break inside, as providers send it).
  const std::string wrapped =
      "IyBjb21tZW50CnNzOi8vWVdWekxUSTFOaTFuWTIwNmNHRnpjd0AxLjIuMy40Ojgz\nODgjYQ0KZm9vOi8veAoKdHJvamFuOi8vcHdAdC5jb206NDQzI2IK";
  // Comparing the whole outbound vectors, not just their counts, shows the unwrapped text is read
  // exactly like the plain one.
  EXPECT_EQ(readSubscriptionText(wrapped).outbounds, fromPlain.outbounds);

  // The server with server_port 0 is skipped and listed in skipped, while remarks becomes the kept
  // server's name.
  const std::string sip008 = R"({"version":1,"servers":[
      {"id":"1","remarks":"s1","server":"s.com","server_port":8388,"password":"pw","method":"aes-128-gcm"},
      {"id":"2","remarks":"s2","server":"s.com","server_port":0,"password":"pw","method":"aes-128-gcm"}]})";
  const auto fromSip008 = readSubscriptionText(sip008);
  ASSERT_EQ(fromSip008.outbounds.size(), 1u);
  EXPECT_EQ(fromSip008.outbounds[0]["name"], "s1");
  EXPECT_EQ(fromSip008.skipped.size(), 1u);
}

TEST(SubscriptionText, SkipsAHysteria2LinkWithAnEmptyPortList) {
  // Plain, and wrapped in Base64 as providers send it: the one bad line is skipped, the rest kept.
  const std::string plain = "hy2://p@h:,\ntrojan://pw@t.com:443#b\n";
  const std::string wrapped = "aHkyOi8vcEBoOiwKdHJvamFuOi8vcHdAdC5jb206NDQzI2IK";
  // Both forms must give the same counts: 2 entries, 1 outbound and one skip carrying the port
  // reason.
  for (const std::string& body : {plain, wrapped}) {
    const auto text = readSubscriptionText(body);
    EXPECT_EQ(text.entries, 2) << body;
    ASSERT_EQ(text.outbounds.size(), 1u) << body;
    EXPECT_EQ(text.outbounds[0]["name"], "b");
    ASSERT_EQ(text.skipped.size(), 1u) << body;
    EXPECT_NE(text.skipped[0].find("端口无效"), std::string::npos) << text.skipped[0];
  }
  // A body whose only link is refused still returns a result with no outbounds rather than
  // throwing, unlike the bodies in RefusesBodiesWithoutLinks.
  const auto alone = readSubscriptionText("hy2://p@h:,");
  EXPECT_EQ(alone.entries, 1);
  EXPECT_TRUE(alone.outbounds.empty());
  EXPECT_EQ(alone.skipped.size(), 1u);
}

// Where App's line splitter ends a line or trims a blank, the engine does the same, so that both
// count the same links and no node's name runs into the next link.
struct BodyCase {
  const char* what;
  std::string body;
  std::vector<std::string> names;
  // How many lines count as links; skipped must be empty in every case.
  int entries;
};

class SubscriptionLines : public ::testing::TestWithParam<BodyCase> {};

// Names are compared in order, so a separator not treated as a line end would leave one entry
// whose fragment runs into the next link, giving one name instead of first and second.
TEST_P(SubscriptionLines, GiveOneOutboundPerLink) {
  const auto& c = GetParam();
  const auto text = readSubscriptionText(c.body);
  EXPECT_EQ(text.entries, c.entries) << c.what;
  EXPECT_EQ(text.skipped, std::vector<std::string>()) << c.what;
  std::vector<std::string> names;
  for (const auto& outbound : text.outbounds) names.push_back(outbound["name"].get<std::string>());
  EXPECT_EQ(names, c.names) << c.what;
}

// Distinct names let each case check order and that no separator joined the two links.
const std::string kSs = "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#first";
const std::string kTrojan = "trojan://k3y@t.example.com:443#second";

// Standard Base64 with = padding, used to build wrapped bodies from readable text. Each group of 3
// input bytes forms a 24-bit chunk cut into four 6-bit indexes. A final group of 1 byte ends in
// two = characters, and a group of 2 bytes ends in one.
std::string base64Of(const std::string& text) {
  static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    // The unsigned char cast keeps bytes above 0x7F, such as those of UTF-8 separators, from
    // sign-extending into the chunk.
    unsigned int chunk = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) chunk |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) chunk |= static_cast<unsigned char>(text[i + 2]);
    out += alphabet[(chunk >> 18) & 63];
    out += alphabet[(chunk >> 12) & 63];
    // i + 1 < size tells whether the group has a second byte; without one the third character is
    // padding.
    out += i + 1 < text.size() ? alphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < text.size() ? alphabet[chunk & 63] : '=';
  }
  return out;
}

// CR LF counts as one line end and a lone CR as another, yet the empty line between them adds no
// entry. Blanks such as U+00A0, U+3000, U+2003 and U+200B around a link are trimmed, so a comment
// led by one is still a comment. The last Base64 case inserts U+2028 at offset 12 and then U+00A0
// at offset 4 into the encoded text itself, and the reader must drop both before decoding.
INSTANTIATE_TEST_SUITE_P(
    Separators, SubscriptionLines,
    ::testing::Values(
        BodyCase{"U+2028 line separator", kSs + "\u2028" + kTrojan, {"first", "second"}, 2},
        BodyCase{"U+2029 paragraph separator", kSs + "\u2029" + kTrojan, {"first", "second"}, 2},
        BodyCase{"U+0085 next line", kSs + "\u0085" + kTrojan, {"first", "second"}, 2},
        BodyCase{"vertical tab", kSs + "\v" + kTrojan, {"first", "second"}, 2},
        BodyCase{"form feed", kSs + "\f" + kTrojan, {"first", "second"}, 2},
        BodyCase{"CR LF is one end, lone CR another", kSs + "\r\n\r" + kTrojan, {"first", "second"}, 2},
        BodyCase{"lines led by no-break and ideographic spaces",
                 "\u00A0" + kSs + "\u3000\n\u2003\u200B" + kTrojan + "\u00A0", {"first", "second"}, 2},
        BodyCase{"a comment led by a no-break space", "\u00A0# " + kTrojan + "\n" + kSs, {"first"}, 1},
        BodyCase{"Base64 of U+2028-separated links", base64Of(kSs + "\u2028" + kTrojan), {"first", "second"}, 2},
        BodyCase{"Base64 of text that begins with a byte-order mark", base64Of("\uFEFF" + kSs + "\n" + kTrojan),
                 {"first", "second"}, 2},
        BodyCase{"Base64 broken by U+2028 and no-break spaces",
                 base64Of(kSs + "\n" + kTrojan).insert(12, "\u2028").insert(4, "\u00A0"), {"first", "second"}, 2},
        BodyCase{"ss links in the forms providers publish",
                 "ss://YWVzLTI1Ni1nY206cGFzczE%3D@1.2.3.4:8388#pad\u2028ss://YWVzLTEyOC1nY206cHc/Pg==@1.2.3.4:8388#slash",
                 {"pad", "slash"}, 2}));

TEST(SubscriptionText, NamesEachRefusedLineByAppsLineCount) {
  const auto text = readSubscriptionText(kSs + "\u2028ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4#noport\u0085" + kTrojan);
  EXPECT_EQ(text.entries, 3);
  EXPECT_EQ(text.outbounds.size(), 2u);
  EXPECT_EQ(text.skipped, std::vector<std::string>{"第 2 行：ss 链接缺少端口"});
}

// Blank text, plain words, and Base64 that unwraps to plain words hold no link at all and throw
// UserError, unlike a body whose links are all refused.
TEST(SubscriptionText, RefusesBodiesWithoutLinks) {
  EXPECT_THROW(readSubscriptionText("  \n"), UserError);
  EXPECT_THROW(readSubscriptionText("just some words"), UserError);
  EXPECT_THROW(readSubscriptionText("aGVsbG8gd29ybGQ="), UserError);  // Base64 of plain words
}

}  // namespace
}  // namespace movaro::standin
