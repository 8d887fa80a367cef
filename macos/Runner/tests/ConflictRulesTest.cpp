// Conflicting applications, the foreign system proxy and the conflict check's answer.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <semaphore>

#include "ConnectionCheck.h"
#include "DynamicStore.h"
#include "core/async/fake_scheduler.h"
#include "bundle_id.h"

namespace movaro::runner {
namespace {

using namespace ConnectionCheckRules;
using nlohmann::ordered_json;

// Builds a running app from an optional bundle identifier and its names, given in the rules'
// order.
RunningApp app(std::optional<QString> id, QStringList names = {}) { return {std::move(id), std::move(names)}; }

TEST(ConflictRules, NamesAreComparedWithoutCaseSpacesAndPunctuation) {
  for (const auto* name : {"Clash Verge.app", "clash-verge", "ClashVerge", "clash_verge", "CLASH.VERGE"})
    EXPECT_EQ(normalizedName(QString::fromUtf8(name)), QStringLiteral("clashverge")) << name;
  // A bare extension leaves nothing after normalization.
  EXPECT_EQ(normalizedName(QStringLiteral(".app")), QString());
  // The count pins the size of the product table, so adding or removing a row means changing this
  // number too.
  EXPECT_EQ(proxyApps().size(), 23);
}

TEST(ConflictRules, RunningApplicationsToProducts) {
  struct Case {
    const char* name;
    QList<RunningApp> running;
    std::optional<QString> own;
    QStringList expected;
  };
  // An identifier matches exactly, as a dotted continuation such as a .helper suffix, or through a
  // prefix pattern that needs its trailing dot. The longer clashxpro identifier hits its own row,
  // while clashxyz hits none. Names are checked as well as identifiers. Each product is reported
  // once, in the order first found. Apps carrying the own identifier or any com.movaro one are
  // skipped.
  const std::vector<Case> cases{
      {"a helper under the identifier", {app("com.west2online.clashx.helper")}, {}, {"ClashX"}},
      {"a longer identifier is another row", {app("com.west2online.clashxpro")}, {}, {"ClashX Pro"}},
      {"not a dotted continuation", {app("com.west2online.clashxyz")}, {}, {}},
      {"a prefix pattern", {app("com.nssurge.surge-mac")}, {}, {"Surge"}},
      {"a prefix pattern needs its dot", {app("com.nssurge")}, {}, {}},
      {"identifiers in any case", {app("COM.West2Online.ClashX")}, {}, {"ClashX"}},
      {"by the executable name", {app({}, {"nekobox"})}, {}, {"NekoRay"}},
      {"by the bundle name", {app("org.example.x", {"Other", "Clash Verge Rev"})}, {}, {"Clash Verge Rev"}},
      {"reported once, in the order found",
       {app("app.clash-verge.desktop", {"Clash Verge"}), app("com.nssurge.x"), app("app.clash-verge.desktop", {"Clash Verge"})},
       {},
       {"Clash Verge", "Surge"}},
      {"this application", {app("com.example.mine", {"ClashX"})}, "com.example.mine", {}},
      {"any movaro identifier", {app("com.movaro.other", {"Surge"})}, "com.example.mine", {}},
      {"no own identifier: equality off", {app({}, {"Surge"})}, {}, {"Surge"}},
      {"empty names are dropped", {app({}, {"", "  "})}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conflicts(c.running, c.own), c.expected);
  }
}

TEST(ConflictRules, LocalProxiesAndTheSummary) {
  struct Case {
    const char* name;
    std::optional<ordered_json> settings;
    std::optional<bool> foreign;
    QString summary;
  };
  // Only a numeric or boolean true turns a protocol on; the text "1" leaves it off even with a
  // local host. An enabled entry without a host counts as elsewhere. Scoped per-interface settings
  // can make the foreign flag true while the summary shows only the top-level entries. A PAC
  // address is trimmed of spaces before its host is read. Unreadable input gives no foreign answer
  // at all.
  const std::vector<Case> cases{
      {"unreadable", std::nullopt, std::nullopt, "系统代理: 问不出来"},
      {"nothing on", ordered_json::object(), false, "系统代理: HTTP 关, HTTPS 关, SOCKS 关, PAC 关"},
      {"http on this machine",
       ordered_json{{"HTTPEnable", 1}, {"HTTPProxy", "127.0.0.1"}, {"HTTPSEnable", 1}, {"HTTPSProxy", "localhost"}},
       true, "系统代理: HTTP 开·本机, HTTPS 开·本机, SOCKS 关, PAC 关"},
      {"http elsewhere", ordered_json{{"HTTPEnable", 1}, {"HTTPProxy", "192.0.2.7"}}, false,
       "系统代理: HTTP 开·别处, HTTPS 关, SOCKS 关, PAC 关"},
      {"on without a host", ordered_json{{"SOCKSEnable", true}}, false, "系统代理: HTTP 关, HTTPS 关, SOCKS 开·别处, PAC 关"},
      {"off with a local host", ordered_json{{"HTTPEnable", 0}, {"HTTPProxy", "127.0.0.1"}}, false,
       "系统代理: HTTP 关, HTTPS 关, SOCKS 关, PAC 关"},
      {"an enable text is off", ordered_json{{"HTTPEnable", "1"}, {"HTTPProxy", "127.0.0.1"}}, false,
       "系统代理: HTTP 关, HTTPS 关, SOCKS 关, PAC 关"},
      {"scoped socks on localhost",
       ordered_json{{"HTTPEnable", 1}, {"HTTPProxy", "192.0.2.7"},
                    {"__SCOPED__", {{"en0", {{"SOCKSEnable", 1}, {"SOCKSProxy", "localhost"}}}}}},
       true, "系统代理: HTTP 开·别处, HTTPS 关, SOCKS 关, PAC 关"},
      {"pac on loopback",
       ordered_json{{"ProxyAutoConfigEnable", 1}, {"ProxyAutoConfigURLString", " http://127.0.0.1:6152/proxy.pac "}},
       true, "系统代理: HTTP 关, HTTPS 关, SOCKS 关, PAC 开·本机"},
      {"pac without a host", ordered_json{{"ProxyAutoConfigEnable", 1}, {"ProxyAutoConfigURLString", "proxy.pac"}},
       false, "系统代理: HTTP 关, HTTPS 关, SOCKS 关, PAC 开·别处"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foreignSystemProxy(c.settings), c.foreign);
    EXPECT_EQ(proxySummary(c.settings), c.summary);
  }
  // One local entry is enough even when another enabled entry points elsewhere; a PAC address on
  // another host is not local.
  EXPECT_TRUE(pointsAtLocalProxy({{"HTTPEnable", 1}, {"HTTPProxy", "192.0.2.7"}, {"ProxyAutoConfigEnable", 1},
                                  {"ProxyAutoConfigURLString", "http://127.0.0.1/x.pac"}}));
  EXPECT_FALSE(pointsAtLocalProxy({{"ProxyAutoConfigEnable", 1}, {"ProxyAutoConfigURLString", "http://pac.test/x.pac"}}));
}

// An in-memory dynamic store: copyMultiple returns every key whatever patterns are asked, and
// value gives null JSON for a missing key.
class MapStore final : public DynamicStore {
 public:
  std::map<QString, ordered_json> keys;
  std::optional<std::map<QString, ordered_json>> copyMultiple(const QStringList&) override { return keys; }
  ordered_json value(const QString& key) override { return keys.contains(key) ? keys[key] : ordered_json(); }
};

TEST(ConflictRules, PrimaryInterfaceFromIPv4ThenIPv6) {
  MapStore store;
  // A null store and an empty store both give no interface.
  EXPECT_EQ(primaryInterfaceName(nullptr), std::nullopt);
  EXPECT_EQ(primaryInterfaceName(&store), std::nullopt);
  store.keys["State:/Network/Global/IPv6"] = {{"PrimaryInterface", "en1"}};
  // An empty IPv4 name falls through to IPv6; a non-empty IPv4 name then wins over it.
  store.keys["State:/Network/Global/IPv4"] = {{"PrimaryInterface", ""}};
  EXPECT_EQ(primaryInterfaceName(&store), QStringLiteral("en1"));
  store.keys["State:/Network/Global/IPv4"] = {{"PrimaryInterface", "utun4"}};
  EXPECT_EQ(primaryInterfaceName(&store), QStringLiteral("utun4"));
}

// Spins the Qt event loop in 10 ms slices until the condition holds or 20 s pass, then reports the
// condition, so a hung answer fails the test instead of blocking it.
template <typename F>
bool processUntil(F done) {
  QElapsedTimer guard;
  guard.start();
  while (!done() && guard.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

TEST(ConflictCheck, TheAnswerOfTheWork) {
  FakeScheduler scheduler;
  // The fake scheduler is never advanced in this test, so the three-second limit cannot cut these
  // answers short.
  ConnectionCheck check(scheduler, {});
  struct Case {
    const char* name;
    std::optional<ordered_json> settings;
    std::optional<QString> primary;
    ordered_json expected;
  };
  // Keys whose facts are unknown are left out. With no settings there is no foreignSystemProxy,
  // and with no primary name there is no otherVpn. A settings value that is not an object is
  // summarized as unreadable. A utun default route sets otherVpn, while a wired one clears it.
  const std::vector<Case> cases{
      {"all known",
       ordered_json{{"SOCKSEnable", 1}, {"SOCKSProxy", "127.0.0.1"}},
       QStringLiteral("utun4"),
       {{"conflicts", {"ClashX", "Surge"}},
        {"foreignSystemProxy", true},
        {"otherVpn", true},
        {"detail", {"认出的代理软件: ClashX、Surge", "系统代理: HTTP 关, HTTPS 关, SOCKS 开·本机, PAC 关", "默认路由网卡: utun4"}}}},
      {"nothing readable",
       std::nullopt,
       std::nullopt,
       {{"conflicts", {"ClashX", "Surge"}},
        {"detail", {"认出的代理软件: ClashX、Surge", "系统代理: 问不出来", "默认路由网卡: 问不出来"}}}},
      {"settings that are no map, a wired default route",
       ordered_json("text"),
       QStringLiteral("en0"),
       {{"conflicts", {"ClashX", "Surge"}},
        {"otherVpn", false},
        {"detail", {"认出的代理软件: ClashX、Surge", "系统代理: 问不出来", "默认路由网卡: en0"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sources in order: the app lister, the own identifier, the proxy settings, and the
    // primary interface.
    check.setConflictSources({[] { return QList<RunningApp>{app("com.west2online.clashx"), app("com.nssurge.x")}; },
                              std::nullopt, [&] { return c.settings; }, [&] { return c.primary; }});
    std::optional<ordered_json> answer;
    check.detectNetworkConflicts([&](ordered_json m) { answer = std::move(m); });
    ASSERT_TRUE(processUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, c.expected);
  }
}

TEST(ConflictCheck, AfterThreeSecondsOnlyTheConflicts) {
  FakeScheduler scheduler;
  ConnectionCheck check(scheduler, {});
  // The proxy source blocks on this gate, which holds the work past the time limit.
  std::binary_semaphore gate{0};
  std::atomic<bool> done{false};
  int listed = 0;
  check.setConflictSources({[&] {
                              ++listed;
                              return QList<RunningApp>{app({}, {"Stash"})};
                            },
                            QStringLiteral(MOVARO_BUNDLE_ID),
                            [&]() -> std::optional<ordered_json> {
                              gate.acquire();
                              return std::nullopt;
                            },
                            [&]() -> std::optional<QString> {
                              // Set once the work reaches the last source, which tells the test
                              // that the blocked work has carried on after the gate opened.
                              done = true;
                              return std::nullopt;
                            }});
  std::vector<ordered_json> answers;
  check.detectNetworkConflicts([&](ordered_json m) { answers.push_back(std::move(m)); });
  // At 2999 ms nothing has been answered. One more millisecond reaches the 3000 ms limit, and the
  // answer carries only the conflicts and one timeout line.
  scheduler.advance(std::chrono::milliseconds(2999));
  EXPECT_TRUE(answers.empty());
  scheduler.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (ordered_json{{"conflicts", {"Stash"}}, {"detail", {"系统代理与默认路由: 3 秒内没问出来"}}}));
  EXPECT_EQ(listed, 1) << "one snapshot for both";
  gate.release();
  ASSERT_TRUE(processUntil([&] { return done.load(); }));
  // Two rounds of events let any answer queued by the late work be delivered; none may arrive
  // after the timed-out answer.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(answers.size(), 1u);
}

}  // namespace
}  // namespace movaro::runner
