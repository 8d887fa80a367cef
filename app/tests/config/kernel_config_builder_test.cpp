/*
 * Tests DefaultKernelConfigBuilder::buildObject, which turns KernelConfigOptions into one JSON
 * config object. The options cover outbounds JSON, node tags, the selection, resolvers, rule-set
 * directory, user rules and flags. The tests check node renaming, the proxy selector group and the
 * optional push fallback group, fixed keys, the DNS section, the order of rule lines, and which
 * inputs raise KernelConfigException with which FailureCode. plainOptions gives a base that each
 * test edits, build runs the default builder, and configFailureOf catches the exception a call
 * throws.
 */
#include <gtest/gtest.h>

#include <QSet>

#include "config_fixture.h"
#include "core/config/kernel_config_builder.h"
#include "core/model/failure.h"
#include "core/storage/canonical_json.h"

namespace movaro {
namespace {

using config_fixture::catalogueOutbounds;
using config_fixture::catalogueTags;
using config_fixture::stringsOf;
using nlohmann::json;

// Options already as the target builder makes them for an Android connection.
KernelConfigOptions plainOptions() {
  // allowLocalNetwork, apnsPolicy, geoDirectory, userRules, selectedTag and clockOffsetMs keep
  // their defaults here; the tests below show this yields no rule lines, one group and no
  // clock_offset_ms.
  KernelConfigOptions options;
  options.outboundsJson = catalogueOutbounds();
  options.tags = catalogueTags();
  options.dnsUpstream = QStringLiteral("https://1.1.1.1/dns-query");
  options.directDnsServer = QStringLiteral("udp://223.5.5.5");
  options.ntpServers = QStringLiteral("a.ntp,b.ntp");
  return options;
}

json build(const KernelConfigOptions& options) {
  return DefaultKernelConfigBuilder().buildObject(options);
}

template <typename F>
KernelConfigException configFailureOf(F&& f) {
  try {
    f();
  } catch (const KernelConfigException& e) {
    return e;
  }
  ADD_FAILURE() << "no KernelConfigException";
  return KernelConfigException::emptyOutbounds();
}

TEST(KernelConfigBuilder, RenamesNodesToTheirTagsAndKeepsOtherOutbounds) {
  const json config = build(plainOptions());
  const json expected = json::parse(
      R"([{"type":"vmess","name":"🇭🇰 Hong Kong 01","server":"hk.example.net","server_port":443,"uuid":"u-1"},)"
      R"({"type":"direct","tag":"direct"},)"
      R"({"type":"trojan","name":"Tokyo","server":"jp.example.net","server_port":443,"password":"p","detour":"direct"}])");
  // Nodes are matched to tags in order: the vmess node's "tag" becomes "name", the direct outbound
  // keeps its "tag", and Tokyo, already named, keeps its detour.
  EXPECT_EQ(config["outbounds"], expected);
  // One selector group named proxy lists the node tags in catalogue order; direct is not among
  // them.
  EXPECT_EQ(config["groups"],
            json::parse(R"([{"type":"selector","name":"proxy","outbounds":["🇭🇰 Hong Kong 01","Tokyo"],)"
                        R"("interrupt_exist_connections":true}])"));
}

TEST(KernelConfigBuilder, FixedKeysAndDnsWithoutExtras) {
  const json config = build(plainOptions());
  EXPECT_EQ(config["block_quic"], true);
  EXPECT_EQ(config["connect_timeout_ms"], 5000);
  EXPECT_EQ(config["final"], "proxy");
  EXPECT_EQ(config["ntp"], true);
  EXPECT_EQ(config["ntp_interval"], 30);
  // 315360000 seconds is 10 × 365 × 86400, ten years of allowed clock offset.
  EXPECT_EQ(config["ntp_max_offset_sec"], 315360000);
  EXPECT_EQ(config["ntp_server"], "a.ntp,b.ntp");
  EXPECT_EQ(config["proxy_group"], "proxy");
  EXPECT_EQ(config["sniffer"], json::parse(R"({"force_fake_ip":true})"));
  EXPECT_EQ(config["tun_mtu"], 1280);
  // None of these keys appear unless an option asks for them.
  for (const char* absent : {"clock_offset_ms", "geo_dir", "tun", "external_controller", "secret"}) {
    EXPECT_FALSE(config.contains(absent)) << absent;
  }
  // No rule lines at all: "final" decides.
  EXPECT_EQ(config["rules"], json::array());
  // With no local network and no rule-set directory, DNS has one cn server at directDnsServer and
  // one rule sending .cn names to it.
  EXPECT_EQ(config["dns"], json::parse(R"({"fake_ip":true,"ipv4_only":true,"ipv6_timeout":100,)"
                                       R"("servers":[{"tag":"cn","address":"udp://223.5.5.5"}],)"
                                       R"("upstream":"https://1.1.1.1/dns-query",)"
                                       R"("rules":[{"domain_suffix":["cn"],"server":"cn"}]})"));
}

TEST(KernelConfigBuilder, RuleLinesComeInTheirOrder) {
  KernelConfigOptions options = plainOptions();
  options.allowLocalNetwork = true;
  options.apnsPolicy = ApnsPolicy::throughProxyThenDirect;
  options.geoDirectory = QStringLiteral("/geo");
  options.userRules = {UserRule{QStringLiteral("1"), QStringLiteral("a.test"), UserRuleAction::proxy},
                       UserRule{QStringLiteral("2"), QStringLiteral("b.test"), UserRuleAction::direct}};
  const QStringList lines = stringsOf(build(options)["rules"]);
  // 14 local-network lines, 2 push lines, 2 user rules, 29 overseas suffixes and 3 closing lines
  // make 50; the closing lines start at 14 + 2 + 2 + 29 = 47.
  ASSERT_EQ(lines.size(), 14 + 2 + 2 + 29 + 3);
  EXPECT_EQ(lines.first(), QStringLiteral("DOMAIN-SUFFIX,local,DIRECT"));
  EXPECT_EQ(lines[13], QStringLiteral("IP-CIDR,ff00::/8,DIRECT,no-resolve"));
  EXPECT_EQ(lines.mid(14, 2), (QStringList{QStringLiteral("DOMAIN-SUFFIX,push.apple.com,apns"),
                                           QStringLiteral("IP-CIDR,17.0.0.0/8,apns,no-resolve")}));
  EXPECT_EQ(lines.mid(16, 2), (QStringList{QStringLiteral("DOMAIN-SUFFIX,a.test,proxy"),
                                           QStringLiteral("DOMAIN-SUFFIX,b.test,DIRECT")}));
  EXPECT_EQ(lines.mid(18, 29), DefaultKernelConfigBuilder::overseasProxyRules());
  EXPECT_EQ(lines.mid(47),
            (QStringList{QStringLiteral("GEOSITE,cn,DIRECT"), QStringLiteral("GEOIP,cn,DIRECT,no-resolve"),
                         QStringLiteral("MATCH,proxy")}));
}

TEST(KernelConfigBuilder, BlankRuleSetDirectoryMeansNone) {
  KernelConfigOptions options = plainOptions();
  // A whitespace-only directory counts as none: no geo_dir, no rule lines and only the fixed DNS
  // rule.
  options.geoDirectory = QStringLiteral(" \n\t");
  const json config = build(options);
  EXPECT_FALSE(config.contains("geo_dir"));
  EXPECT_EQ(config["rules"], json::array());
  EXPECT_EQ(config["dns"]["rules"].size(), 1u);

  options.geoDirectory = QStringLiteral(" /geo ");  // kept as given
  EXPECT_EQ(build(options)["geo_dir"], " /geo ");
  // A usable directory appends a geosite cn DNS rule after the fixed suffix rule.
  EXPECT_EQ(build(options)["dns"]["rules"].back(), json::parse(R"({"geosite":["cn"],"server":"cn"})"));
}

TEST(KernelConfigBuilder, DirectUserRulesReachTheCnResolverUnlessLocal) {
  // lines are the expected user-rule lines; cnSuffixes is the domain list of the extra cn DNS
  // rule, or null if none is made. Case 1 shows "*.Shop.EXAMPLE" becoming shop.example. Case 2
  // shows .local and .home.arpa direct rules getting rule lines but not reaching the cn resolver.
  // Case 3 drops "bad domain" and the differently cased repeat of proxied.test, leaving only a
  // local direct domain, so there is no cn rule.
  struct Case {
    bool allowLocal;
    QList<UserRule> rules;
    QStringList lines;
    json cnSuffixes;  // null: no such DNS rule
  } cases[] = {
      {false,
       {UserRule{QStringLiteral("1"), QStringLiteral("*.Shop.EXAMPLE"), UserRuleAction::direct}},
       {QStringLiteral("DOMAIN-SUFFIX,shop.example,DIRECT")},
       json::array({"shop.example"})},
      {false,
       {UserRule{QStringLiteral("1"), QStringLiteral("printer.local"), UserRuleAction::direct},
        UserRule{QStringLiteral("2"), QStringLiteral("nas.home.arpa"), UserRuleAction::direct},
        UserRule{QStringLiteral("3"), QStringLiteral("intranet.test"), UserRuleAction::direct}},
       {QStringLiteral("DOMAIN-SUFFIX,printer.local,DIRECT"),
        QStringLiteral("DOMAIN-SUFFIX,nas.home.arpa,DIRECT"),
        QStringLiteral("DOMAIN-SUFFIX,intranet.test,DIRECT")},
       json::array({"intranet.test"})},
      {true,
       {UserRule{QStringLiteral("1"), QStringLiteral("printer.local"), UserRuleAction::direct},
        UserRule{QStringLiteral("2"), QStringLiteral("proxied.test"), UserRuleAction::proxy},
        UserRule{QStringLiteral("3"), QStringLiteral("bad domain"), UserRuleAction::direct},
        UserRule{QStringLiteral("4"), QStringLiteral("PROXIED.test"), UserRuleAction::direct}},
       {QStringLiteral("DOMAIN-SUFFIX,printer.local,DIRECT"),
        QStringLiteral("DOMAIN-SUFFIX,proxied.test,proxy")},
       json()},
  };
  for (const Case& c : cases) {
    KernelConfigOptions options = plainOptions();
    options.allowLocalNetwork = c.allowLocal;
    options.userRules = c.rules;
    const json config = build(options);
    const QStringList lines = stringsOf(config["rules"]);
    // With local network allowed, its 14 lines come first, so user rules start at index 14.
    EXPECT_EQ(lines.mid(c.allowLocal ? 14 : 0), c.lines);
    json cnRule;
    // Picks a cn-server rule other than the fixed ["cn"] suffix rule; if several exist the last
    // wins, and it stays null if none does.
    for (const json& rule : config["dns"]["rules"]) {
      if (rule["server"] == "cn" && rule.contains("domain_suffix") &&
          rule["domain_suffix"] != json::array({"cn"})) {
        cnRule = rule["domain_suffix"];
      }
    }
    EXPECT_EQ(cnRule, c.cnSuffixes) << c.rules.first().domain.toStdString();
  }
}

TEST(KernelConfigBuilder, LocalNetworkAddsDnsServerFilterAndRule) {
  KernelConfigOptions options = plainOptions();
  options.allowLocalNetwork = true;
  const json dns = build(options)["dns"];
  // Allowing local network adds a fake-ip filter, a dhcp-resolved local server, and a first DNS
  // rule that sends those suffixes to it.
  EXPECT_EQ(dns["fake_ip_filter"],
            json::parse(R"(["+.local","+.lan","+.home.arpa","+.internal","+.intranet","+.private"])"));
  EXPECT_EQ(dns["servers"], json::parse(R"([{"tag":"cn","address":"udp://223.5.5.5"},)"
                                        R"({"tag":"local","address":"dhcp://auto"}])"));
  EXPECT_EQ(dns["rules"][0],
            json::parse(R"({"domain_suffix":["local","lan","home.arpa","internal","intranet","private"],)"
                        R"("server":"local"})"));
}

TEST(KernelConfigBuilder, PushGroupTakesTheFirstFreeName) {
  // The group is named "apns" unless taken, then "apns-2", "apns-3" and so on; in the third case a
  // direct outbound holds "apns" and a node's tag holds "apns-2", so "apns-3" is chosen.
  struct Case {
    QString outbounds;
    QStringList tags;
    QString group;
  } cases[] = {
      {catalogueOutbounds(), catalogueTags(), QStringLiteral("apns")},
      {QStringLiteral(R"([{"type":"ss","tag":"apns"}])"), {QStringLiteral("apns")}, QStringLiteral("apns-2")},
      // A non-node outbound's "tag" and a node's display tag both take names.
      {QStringLiteral(R"([{"type":"direct","tag":"apns"},{"type":"ss","tag":"x"}])"),
       {QStringLiteral("apns-2")},
       QStringLiteral("apns-3")},
  };
  for (const Case& c : cases) {
    KernelConfigOptions options = plainOptions();
    options.outboundsJson = c.outbounds;
    options.tags = c.tags;
    options.apnsPolicy = ApnsPolicy::throughProxyThenDirect;
    const json config = build(options);
    // The push policy adds a fallback group that tries proxy then DIRECT and probes the captive
    // URL.
    ASSERT_EQ(config["groups"].size(), 2u);
    EXPECT_EQ(config["groups"][1], (json{{"type", "fallback"},
                                         {"name", c.group.toStdString()},
                                         {"outbounds", json::array({"proxy", "DIRECT"})},
                                         {"url", "http://captive.apple.com/hotspot-detect.html"}}));
    // With no user rules, rule-set directory or local network, the rule lines are exactly the push
    // lines for the chosen name.
    EXPECT_EQ(stringsOf(config["rules"]), DefaultKernelConfigBuilder::apnsRulesFor(c.group));
  }
  // The first free suffix is taken, not one past the highest: apns-4 is taken but apns-3 is free.
  EXPECT_EQ(DefaultKernelConfigBuilder::apnsGroupName({QStringLiteral("proxy"), QStringLiteral("apns"),
                                                       QStringLiteral("apns-2"), QStringLiteral("apns-4")}),
            QStringLiteral("apns-3"));
}

TEST(KernelConfigBuilder, ClockOffsetIsWrittenOnlyWhenNonZero) {
  struct Case {
    std::optional<std::int64_t> offset;
    json expected;  // null: absent
  } cases[] = {
      {std::nullopt, json()}, {0, json()}, {-1500, json(-1500)}, {86400000000LL, json(86400000000LL)}};
  for (const Case& c : cases) {
    KernelConfigOptions options = plainOptions();
    options.clockOffsetMs = c.offset;
    const json config = build(options);
    EXPECT_EQ(config.contains("clock_offset_ms") ? config["clock_offset_ms"] : json(), c.expected);
  }
  KernelConfigOptions options = plainOptions();
  options.clockOffsetMs = -1500;
  // The canonical text carries the integer -1500 with another key after it.
  EXPECT_TRUE(canonicalJsonEncode(build(options)).contains(QStringLiteral(R"("clock_offset_ms":-1500,)")));
}

TEST(KernelConfigBuilder, RefusesWhatCannotBeBuilt) {
  // message is checked only when non-empty. "no nodes" shows that a direct outbound alone counts
  // as empty, and 40000 nested brackets count as malformed JSON. In "count mismatch" the catalogue
  // has three outbounds, but its message reports 2, so only node outbounds are counted against the
  // tags.
  struct Case {
    const char* name;
    QString outbounds;
    QStringList tags;
    std::optional<QString> selected;
    FailureCode code;
    QString message;  // empty: not checked
  } cases[] = {
      {"empty array", QStringLiteral("[]"), {}, std::nullopt, FailureCode::emptyOutbounds, {}},
      {"no nodes",
       QStringLiteral(R"([{"type":"direct","tag":"direct"}])"),
       {},
       std::nullopt,
       FailureCode::emptyOutbounds,
       {}},
      {"not json", QStringLiteral("[{"), {}, std::nullopt, FailureCode::malformedOutbounds, {}},
      {"nested past the limit",
       QString::fromStdString(R"([{"type":"vless","tag":"A","x":)" + std::string(40000, '[') +
                              std::string(40000, ']') + "}]"),
       {QStringLiteral("A")},
       std::nullopt,
       FailureCode::malformedOutbounds,
       QStringLiteral("线路数据格式不对：JSON 解析失败：未能读取数据，因为它的格式不正确。")},
      {"not an array",
       QStringLiteral(R"({"type":"ss"})"),
       {},
       std::nullopt,
       FailureCode::malformedOutbounds,
       {}},
      {"count mismatch",
       catalogueOutbounds(),
       {QStringLiteral("only one")},
       std::nullopt,
       FailureCode::malformedOutbounds,
       QStringLiteral("线路数据格式不对：线路数与标签数对不上（出站 2、标签 1）。")},
      {"unknown selection",
       catalogueOutbounds(),
       catalogueTags(),
       QStringLiteral("Osaka"),
       FailureCode::selectedNodeNotFound,
       {}},
  };
  for (const Case& c : cases) {
    KernelConfigOptions options = plainOptions();
    options.outboundsJson = c.outbounds;
    options.tags = c.tags;
    options.selectedTag = c.selected;
    const KernelConfigException failure = configFailureOf([&] { build(options); });
    EXPECT_EQ(failure.code(), c.code) << c.name;
    if (!c.message.isEmpty()) {
      EXPECT_EQ(failure.message(), c.message) << c.name;
    }
  }
}

TEST(KernelConfigBuilder, SelectedNodeBecomesTheDefault) {
  KernelConfigOptions options = plainOptions();
  options.selectedTag = QStringLiteral("Tokyo");
  // The selected tag becomes the default of the first group, the proxy selector.
  EXPECT_EQ(build(options)["groups"][0]["default"], "Tokyo");
}

TEST(KernelConfigBuilder, ReplacedConstantsReachTheObject) {
  KernelConfigConstants constants = KernelConfigConstants::standard();
  constants.pushDomainSuffix = QStringLiteral("push.test");
  constants.captivePortalUrl = QStringLiteral("http://portal.test/");
  constants.overseasVideoSuffixes = {QStringLiteral("video.test")};
  KernelConfigOptions options = plainOptions();
  options.apnsPolicy = ApnsPolicy::throughProxyThenDirect;
  options.geoDirectory = QStringLiteral("/geo");
  // The builder takes the replaced constants in place of the standard ones.
  const json config = DefaultKernelConfigBuilder(constants).buildObject(options);
  EXPECT_EQ(config["groups"][1]["url"], "http://portal.test/");
  EXPECT_EQ(stringsOf(config["rules"]).mid(0, 3),
            (QStringList{QStringLiteral("DOMAIN-SUFFIX,push.test,apns"),
                         QStringLiteral("IP-CIDR,17.0.0.0/8,apns,no-resolve"),
                         QStringLiteral("DOMAIN-SUFFIX,video.test,proxy")}));
}

TEST(KernelConfigBuilder, StandardConstantsHaveTheirShape) {
  const KernelConfigConstants& c = KernelConfigConstants::standard();
  EXPECT_EQ(c.overseasVideoSuffixes.size(), 29);
  // The 29 suffixes are all distinct: the set built from them keeps the same size.
  EXPECT_EQ(QSet<QString>(c.overseasVideoSuffixes.begin(), c.overseasVideoSuffixes.end()).size(), 29);
  EXPECT_EQ(c.ntpServers, QString::fromUtf16(kPublicNtpServers));
  // The standard NTP list holds four comma-separated servers.
  EXPECT_EQ(c.ntpServers.split(u',').size(), 4);
  EXPECT_TRUE(c.overseasDoh.startsWith(QStringLiteral("https://")) &&
              c.overseasDoh.endsWith(QStringLiteral("/dns-query")));
  EXPECT_TRUE(c.mainlandDnsUdp.startsWith(QStringLiteral("udp://")));
}

}  // namespace
}  // namespace movaro
