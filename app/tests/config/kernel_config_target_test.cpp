/*
 * Checks TargetKernelConfigBuilder, which turns KernelConfigOptions and an optional controller
 * endpoint into kernel configuration text or a JSON object for one purpose (connect or latency
 * test) and one target platform. Golden tests compare build() output for fixed cases with
 * checked-in files. The other tests check several things: equal inputs give byte-equal canonical
 * text; effectiveOptions() keeps, replaces or drops options per purpose and target; some keys
 * appear only when connecting; the controller is checked; and hardenDirectDns() rewrites the dns
 * section. Every expectation rests on config_fixture::connectOptions(), so changing that fixture
 * changes these expected values.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QString>

#include "config_fixture.h"
#include "core/config/kernel_config_builder.h"
#include "core/config/kernel_config_target.h"
#include "core/model/failure.h"
#include "core/storage/canonical_json.h"

#ifndef MOVARO_CONFIG_GOLDEN_DIR
#error "MOVARO_CONFIG_GOLDEN_DIR must name the golden files' directory"
#endif

namespace movaro {
namespace {

using config_fixture::connectOptions;
using config_fixture::stringsOf;
using nlohmann::json;

// The targets and purposes that the loops below cross; an enumerator left out of these arrays is
// not exercised by those loops.
constexpr KernelConfigTarget kTargets[] = {KernelConfigTarget::android, KernelConfigTarget::windowsTun,
                                           KernelConfigTarget::windowsQuick, KernelConfigTarget::macos};
constexpr KernelConfigPurpose kPurposes[] = {KernelConfigPurpose::connect, KernelConfigPurpose::urlTest};

const ControlEndpoint kController{9090, QStringLiteral("s3cret")};

// Joins the purpose name and the target name with a slash, so a failure inside a loop names the
// combination that broke.
std::string label(KernelConfigPurpose purpose, KernelConfigTarget target) {
  return (toName(purpose) + u'/' + toName(target)).toStdString();
}

// Returns the JSON object rather than the text, always with kController, and defaults to the
// fixture's connect options.
json buildObject(KernelConfigPurpose purpose, KernelConfigTarget target,
                 const KernelConfigOptions& options = connectOptions()) {
  return TargetKernelConfigBuilder().buildObject(options, kController, purpose, target);
}

// --- Golden texts -------------------------------------------------------------------------------

QString goldenPath(const char* name) {
  // The directory is a compile-time macro joined as a string literal, so "macos_connect" becomes
  // that directory plus "/macos_connect.json".
  return QStringLiteral(MOVARO_CONFIG_GOLDEN_DIR "/") + QString::fromLatin1(name) + QStringLiteral(".json");
}

// Compares with the checked-in text; MOVARO_UPDATE_GOLDEN=1 rewrites it instead.
void expectGolden(const char* name, const QString& actual) {
  // Either rewrites or compares, depending on the environment; nothing else decides the mode.
  QFile file(goldenPath(name));
  // In update mode the file is overwritten with the actual text plus one newline and nothing is
  // compared, so the test passes whatever the builder produced.
  if (qEnvironmentVariableIsSet("MOVARO_UPDATE_GOLDEN")) {
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(actual.toUtf8() + '\n');
    return;
  }
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << goldenPath(name).toStdString();
  QByteArray expected = file.readAll();
  // Drops the single trailing newline that the update branch writes, so a rewritten file compares
  // equal to the text that produced it.
  if (expected.endsWith('\n')) expected.chop(1);
  EXPECT_EQ(actual.toStdString(), expected.toStdString()) << name;
}

// The macOS goldens pass no controller; only the windowsQuick golden below passes kController,
// which that target checks when connecting.
TEST(KernelConfigGolden, MacosConnect) {
  expectGolden("macos_connect",
               TargetKernelConfigBuilder().build(connectOptions(), std::nullopt, KernelConfigPurpose::connect,
                                                 KernelConfigTarget::macos));
}

TEST(KernelConfigGolden, MacosUrlTest) {
  expectGolden("macos_url_test",
               TargetKernelConfigBuilder().build(connectOptions(), std::nullopt, KernelConfigPurpose::urlTest,
                                                 KernelConfigTarget::macos));
}

TEST(KernelConfigGolden, AndroidConnectWithInstalledRuleSets) {
  expectGolden("android_connect",
               TargetKernelConfigBuilder().build(connectOptions(), std::nullopt, KernelConfigPurpose::connect,
                                                 KernelConfigTarget::android));
}

TEST(KernelConfigGolden, WindowsQuickConnect) {
  expectGolden("windows_quick_connect",
               TargetKernelConfigBuilder().build(connectOptions(), kController, KernelConfigPurpose::connect,
                                                 KernelConfigTarget::windowsQuick));
}

// For each purpose and target this checks three things. Two builds give equal text. A catalogue
// whose outbound objects list their keys in another order gives the same text. The text is already
// canonical, since re-encoding its parsed form changes nothing.
TEST(KernelConfigTarget, EqualInputsGiveByteEqualText) {
  const TargetKernelConfigBuilder builder;
  KernelConfigOptions reordered = connectOptions();
  // The same outbounds with their keys in another order.
  reordered.outboundsJson = QStringLiteral(
      R"([{"uuid":"u-1","server_port":443,"server":"hk.example.net","tag":"🇭🇰 Hong Kong 01","type":"vmess"},)"
      R"({"tag":"direct","type":"direct"},)"
      R"({"detour":"direct","password":"p","server_port":443,"server":"jp.example.net","name":"Tokyo","type":"trojan"}])");
  for (KernelConfigPurpose purpose : kPurposes) {
    for (KernelConfigTarget target : kTargets) {
      const QString first = builder.build(connectOptions(), kController, purpose, target);
      EXPECT_EQ(first, builder.build(connectOptions(), kController, purpose, target))
          << label(purpose, target);
      // A fresh builder is used here, so equality cannot come from anything the first builder
      // keeps between calls.
      EXPECT_EQ(first, TargetKernelConfigBuilder().build(reordered, kController, purpose, target))
          << label(purpose, target);
      EXPECT_EQ(first, canonicalJsonEncode(json::parse(first.toStdString()))) << label(purpose, target);
    }
  }
}

// --- Effective options ---------------------------------------------------------------------------

TEST(KernelConfigTarget, EffectiveOptionsFollowPurposeAndTarget) {
  const KernelConfigOptions given = connectOptions();
  const KernelConfigConstants& c = KernelConfigConstants::standard();
  // One row per purpose and target. It gives the geo directory effectiveOptions must produce (the
  // fixture's, a fixed constant, or none), whether the selected tag and user rules survive,
  // whether the clock offset survives, and the push policy.
  struct Case {
    KernelConfigPurpose purpose;
    KernelConfigTarget target;
    std::optional<QString> geo;
    bool keepsSelectionAndRules;
    bool keepsClock;
    ApnsPolicy apns;
  } cases[] = {
      {KernelConfigPurpose::connect, KernelConfigTarget::android, given.geoDirectory, true, false,
       ApnsPolicy::omit},
      {KernelConfigPurpose::connect, KernelConfigTarget::windowsTun, c.windowsGeoDirectory, true, true,
       ApnsPolicy::omit},
      {KernelConfigPurpose::connect, KernelConfigTarget::windowsQuick, given.geoDirectory, true, true,
       ApnsPolicy::omit},
      {KernelConfigPurpose::connect, KernelConfigTarget::macos, c.macosGeoDirectory, true, true,
       ApnsPolicy::throughProxyThenDirect},
      {KernelConfigPurpose::urlTest, KernelConfigTarget::android, std::nullopt, false, false,
       ApnsPolicy::omit},
      {KernelConfigPurpose::urlTest, KernelConfigTarget::windowsTun, std::nullopt, false, false,
       ApnsPolicy::omit},
      {KernelConfigPurpose::urlTest, KernelConfigTarget::windowsQuick, std::nullopt, false, false,
       ApnsPolicy::omit},
      {KernelConfigPurpose::urlTest, KernelConfigTarget::macos, std::nullopt, false, false,
       ApnsPolicy::throughProxyThenDirect},
  };
  // Expected options start from defaults, so any field not set below must come out at its default;
  // the DNS, NTP, QUIC and fake-IP values are the same for every row.
  for (const Case& k : cases) {
    KernelConfigOptions expected;
    expected.outboundsJson = given.outboundsJson;
    expected.tags = given.tags;
    expected.allowLocalNetwork = given.allowLocalNetwork;
    expected.dnsUpstream = QStringLiteral("https://1.1.1.1/dns-query");
    expected.directDnsServer = QStringLiteral("udp://223.5.5.5");
    expected.ntpServers = QString::fromUtf16(kPublicNtpServers);
    expected.blockQuic = true;
    expected.forceFakeIp = true;
    expected.geoDirectory = k.geo;
    // Per the table, latency tests drop selection and user rules on every target, while Android
    // connect keeps them but still drops the clock offset.
    if (k.keepsSelectionAndRules) {
      expected.selectedTag = given.selectedTag;
      expected.userRules = given.userRules;
    }
    if (k.keepsClock) expected.clockOffsetMs = given.clockOffsetMs;
    expected.apnsPolicy = k.apns;
    EXPECT_EQ(TargetKernelConfigBuilder::effectiveOptions(given, k.purpose, k.target), expected)
        << label(k.purpose, k.target);
  }
}

// On macOS the geo directory comes from the constants, so clearing the fixture's directory still
// yields geo_dir and a final catch-all "MATCH,proxy" rule.
TEST(KernelConfigTarget, MacosGeoDirectoryIsFixedEvenWithoutInstalledRuleSets) {
  KernelConfigOptions options = connectOptions();
  options.geoDirectory.reset();
  const json config = buildObject(KernelConfigPurpose::connect, KernelConfigTarget::macos, options);
  EXPECT_EQ(config["geo_dir"], "/Library/Application Support/Movaro/geo");
  EXPECT_EQ(stringsOf(config["rules"]).last(), QStringLiteral("MATCH,proxy"));

  // The installed directory matters on Android: without one, no rule sets.
  const json android = buildObject(KernelConfigPurpose::connect, KernelConfigTarget::android, options);
  EXPECT_FALSE(android.contains("geo_dir"));
  // Without an installed directory, no Android rule line routes everything to proxy.
  EXPECT_FALSE(stringsOf(android["rules"]).contains(QStringLiteral("MATCH,proxy")));
}

// --- Per-target keys -----------------------------------------------------------------------------

TEST(KernelConfigTarget, PerTargetKeysOnlyForConnections) {
  // Each row gives the expected value of four connect-only keys for one target; a
  // default-constructed json means the key must be absent.
  struct Case {
    KernelConfigTarget target;
    json tun;          // null: absent
    json noSystemDns;  // null: absent
    json nameservers;  // null: absent
    json controller;   // null: absent
  } cases[] = {
      {KernelConfigTarget::android, json(), json(), json(), json()},
      {KernelConfigTarget::windowsTun, json::parse(R"({"dns_guard":false})"), true,
       json::parse(R"(["udp://223.5.5.5","https://223.5.5.5/dns-query","https://1.12.12.12/dns-query"])"),
       json()},
      {KernelConfigTarget::windowsQuick, json(), json(),
       json::parse(
           R"(["udp://223.5.5.5","https://223.5.5.5/dns-query","https://1.12.12.12/dns-query","system"])"),
       "127.0.0.1:9090"},
      {KernelConfigTarget::macos, json(), true,
       json::parse(R"(["udp://223.5.5.5","https://223.5.5.5/dns-query","https://1.12.12.12/dns-query"])"),
       json()},
  };
  // Gives null for a missing key instead of indexing, because operator[] on a const nlohmann json
  // with an absent key is undefined behaviour.
  const auto valueOr = [](const json& object, const char* key) {
    return object.contains(key) ? object[key] : json();
  };
  // The cn server after hardening: its addresses list holds its own UDP address followed by the
  // two DoH addresses.
  const json hardenedCn = json::parse(
      R"({"tag":"cn","address":"udp://223.5.5.5",)"
      R"("addresses":["udp://223.5.5.5","https://223.5.5.5/dns-query","https://1.12.12.12/dns-query"]})");
  for (const Case& c : cases) {
    const json connect = buildObject(KernelConfigPurpose::connect, c.target);
    EXPECT_EQ(valueOr(connect, "tun"), c.tun) << toName(c.target).toStdString();
    EXPECT_EQ(valueOr(connect["dns"], "no_system_dns"), c.noSystemDns) << toName(c.target).toStdString();
    EXPECT_EQ(valueOr(connect["dns"], "proxy_server_nameserver"), c.nameservers)
        << toName(c.target).toStdString();
    EXPECT_EQ(valueOr(connect, "external_controller"), c.controller) << toName(c.target).toStdString();
    // The secret is present exactly when the controller address is, and then carries kController's
    // secret.
    EXPECT_EQ(valueOr(connect, "secret"), c.controller.is_null() ? json() : json("s3cret"));
    // Only targets that get proxy_server_nameserver have a hardened first server; Android keeps
    // the plain cn entry.
    EXPECT_EQ(connect["dns"]["servers"][0], c.nameservers.is_null()
                                                ? json::parse(R"({"tag":"cn","address":"udp://223.5.5.5"})")
                                                : hardenedCn)
        << toName(c.target).toStdString();

    // For all four targets a latency test must lack every connect-only key, and its first group
    // must have no default.
    const json urlTest = buildObject(KernelConfigPurpose::urlTest, c.target);
    for (const char* key : {"tun", "external_controller", "secret", "geo_dir", "clock_offset_ms"}) {
      EXPECT_FALSE(urlTest.contains(key)) << key << " " << toName(c.target).toStdString();
    }
    EXPECT_FALSE(urlTest["dns"].contains("no_system_dns"));
    EXPECT_FALSE(urlTest["dns"].contains("proxy_server_nameserver"));
    EXPECT_FALSE(urlTest["groups"][0].contains("default"));
  }
}

TEST(KernelConfigTarget, MacosConnectAndUrlTestRuleLines) {
  const QStringList connect =
      stringsOf(buildObject(KernelConfigPurpose::connect, KernelConfigTarget::macos)["rules"]);
  // The expected count is written as blocks. The 14 leading lines come first, then 2 push lines
  // and 2 user rules, then the rest. The mid(14, 4) below checks the push and user blocks at that
  // offset.
  ASSERT_EQ(connect.size(), 14 + 2 + 2 + 29 + 3);
  EXPECT_EQ(connect.mid(14, 4), (QStringList{QStringLiteral("DOMAIN-SUFFIX,push.apple.com,apns"),
                                             QStringLiteral("IP-CIDR,17.0.0.0/8,apns,no-resolve"),
                                             QStringLiteral("DOMAIN-SUFFIX,shop.example,DIRECT"),
                                             QStringLiteral("DOMAIN-SUFFIX,video.example,proxy")}));

  // A latency test keeps the local lines and the push group, nothing user- or rule-set-specific.
  const json urlTest = buildObject(KernelConfigPurpose::urlTest, KernelConfigTarget::macos);
  // A latency test keeps the same 14 leading lines, so the two push lines start at index 14 and
  // end the list.
  EXPECT_EQ(stringsOf(urlTest["rules"]).mid(14),
            (QStringList{QStringLiteral("DOMAIN-SUFFIX,push.apple.com,apns"),
                         QStringLiteral("IP-CIDR,17.0.0.0/8,apns,no-resolve")}));
  EXPECT_EQ(urlTest["groups"].size(), 2u);
}

TEST(KernelConfigTarget, WindowsQuickConnectChecksTheController) {
  // Each row gives the controller input and whether std::out_of_range (true) or
  // std::invalid_argument (false) must be thrown. It also gives text the message must contain for
  // a range error, or equal exactly otherwise. Ports 0 and 65536 lie outside 1..65535.
  struct Case {
    std::optional<ControlEndpoint> controller;
    bool range;
    std::string text;
  } cases[] = {
      {std::nullopt, false, "controller: Must not be null"},
      {ControlEndpoint{0, QStringLiteral("s")}, true, "controller.port"},
      {ControlEndpoint{65536, QStringLiteral("s")}, true, "controller.port"},
      {ControlEndpoint{1, QString()}, false, "controller.secret: 控制面密钥不能为空"},
  };
  const TargetKernelConfigBuilder builder;
  // A build that throws nothing fails through ADD_FAILURE; an exception of another type is not
  // caught here and fails the test.
  for (const Case& c : cases) {
    try {
      builder.build(connectOptions(), c.controller, KernelConfigPurpose::connect,
                    KernelConfigTarget::windowsQuick);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(c.range) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.range) << e.what();
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // Edge ports are fine; a latency test needs no controller.
  EXPECT_NO_THROW(builder.build(connectOptions(), ControlEndpoint{65535, QStringLiteral("s")},
                                KernelConfigPurpose::connect, KernelConfigTarget::windowsQuick));
  // The same builder accepts a missing controller when the purpose is a latency test, so the
  // controller check applies only to windowsQuick connections.
  EXPECT_NO_THROW(builder.build(connectOptions(), std::nullopt, KernelConfigPurpose::urlTest,
                                KernelConfigTarget::windowsQuick));
}

// The options themselves are invalid (no outbounds, no tags) and the controller is also missing.
// Expecting KernelConfigException shows that the object's own checks run before the controller
// check.
TEST(KernelConfigTarget, BuildFailuresOfTheObjectComeFirst) {
  KernelConfigOptions options = connectOptions();
  options.outboundsJson = QStringLiteral("[]");
  options.tags.clear();
  EXPECT_THROW(TargetKernelConfigBuilder().build(options, std::nullopt, KernelConfigPurpose::connect,
                                                 KernelConfigTarget::windowsQuick),
               KernelConfigException);
}

// --- Hardening -----------------------------------------------------------------------------------

TEST(KernelConfigTarget, HardenDirectDnsCollectsAddressesOfTheCnServer) {
  // Each row gives an input object, the disableSystemFallback flag and the whole object expected
  // after hardenDirectDns.
  struct Case {
    const char* name;
    const char* input;
    bool disableSystemFallback;
    const char* expected;
  } cases[] = {
      {"dns not an object", R"({"dns":[1]})", true, R"({"dns":[1]})"},
      {"no dns", R"({"x":1})", true, R"({"x":1})"},
      {"addresses then address, repeats and blanks dropped", R"({"dns":{"servers":[
          {"tag":"cn","addresses":[" ","udp://a","udp://a",7],"address":"udp://b"},
          {"tag":"other","address":"udp://c"}]}})",
       true, R"({"dns":{"no_system_dns":true,
          "proxy_server_nameserver":["udp://223.5.5.5","https://223.5.5.5/dns-query","https://1.12.12.12/dns-query"],
          "servers":[
          {"tag":"cn","address":"udp://a","addresses":["udp://a","udp://b","https://223.5.5.5/dns-query","https://1.12.12.12/dns-query"]},
          {"tag":"other","address":"udp://c"}]}})"},
      {"a DoH address already there is not repeated", R"({"dns":{"servers":[
          {"tag":"cn","address":"https://1.12.12.12/dns-query","extra":true}]}})",
       false, R"({"dns":{
          "proxy_server_nameserver":["udp://223.5.5.5","https://223.5.5.5/dns-query","https://1.12.12.12/dns-query","system"],
          "servers":[{"tag":"cn","extra":true,"address":"https://1.12.12.12/dns-query",
                      "addresses":["https://1.12.12.12/dns-query","https://223.5.5.5/dns-query"]}]}})"},
      {"nothing to collect keeps the server", R"({"dns":{"servers":[{"tag":"cn","address":"  "}]}})", true,
       R"({"dns":{"no_system_dns":true,
          "proxy_server_nameserver":["udp://223.5.5.5","https://223.5.5.5/dns-query","https://1.12.12.12/dns-query"],
          "servers":[{"tag":"cn","address":"  "}]}})"},
      {"servers not a list", R"({"dns":{"servers":{"tag":"cn"}}})", true,
       R"({"dns":{"no_system_dns":true,
          "proxy_server_nameserver":["udp://223.5.5.5","https://223.5.5.5/dns-query","https://1.12.12.12/dns-query"],
          "servers":{"tag":"cn"}}})"},
  };
  // The rows show the rules. A dns value that is missing or not an object leaves the object
  // unchanged. Otherwise proxy_server_nameserver gets the fixed list, with "system" appended when
  // the flag is false, and no_system_dns is set true when it is true. The cn server collects
  // addresses then address, dropping blanks, non-strings and repeats, then appends the two DoH
  // entries unless present. Its address becomes the first collected entry. A cn server with
  // nothing collected, or servers that is not a list, is left as is.
  for (const Case& c : cases) {
    json object = json::parse(c.input);
    TargetKernelConfigBuilder::hardenDirectDns(object, c.disableSystemFallback);
    EXPECT_EQ(object, json::parse(c.expected)) << c.name;
  }
}

// Every fixed value is swapped for a distinct test value, so any value still fixed inside the
// builder would show up as a mismatch below.
TEST(KernelConfigTarget, ReplacedConstantsReachEveryFixedValue) {
  KernelConfigConstants constants = KernelConfigConstants::standard();
  constants.overseasDoh = QStringLiteral("https://doh.test/dns-query");
  constants.mainlandDnsUdp = QStringLiteral("udp://192.0.2.1");
  constants.mainlandDoh = QStringLiteral("https://192.0.2.1/dns-query");
  constants.secondMainlandDoh = QStringLiteral("https://192.0.2.2/dns-query");
  constants.ntpServers = QStringLiteral("ntp.test");
  constants.macosGeoDirectory = QStringLiteral("/tmp/geo-test");
  const json config = TargetKernelConfigBuilder(constants).buildObject(
      connectOptions(), std::nullopt, KernelConfigPurpose::connect, KernelConfigTarget::macos);
  EXPECT_EQ(config["geo_dir"], "/tmp/geo-test");
  EXPECT_EQ(config["ntp_server"], "ntp.test");
  EXPECT_EQ(config["dns"]["upstream"], "https://doh.test/dns-query");
  // The hardened cn server and the nameserver list both take the replaced UDP address and the two
  // replaced DoH addresses.
  EXPECT_EQ(
      config["dns"]["servers"][0],
      json::parse(
          R"({"tag":"cn","address":"udp://192.0.2.1",)"
          R"("addresses":["udp://192.0.2.1","https://192.0.2.1/dns-query","https://192.0.2.2/dns-query"]})"));
  EXPECT_EQ(
      config["dns"]["proxy_server_nameserver"],
      json::parse(R"(["udp://192.0.2.1","https://192.0.2.1/dns-query","https://192.0.2.2/dns-query"])"));
}

}  // namespace
}  // namespace movaro
