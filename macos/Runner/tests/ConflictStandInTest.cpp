// The conflict check on the simulated machine: running applications from apps.json, proxy
// settings and the default-route interface from network.json.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "DynamicStore.h"
#include "RunningApps.h"
#include "core/async/fake_scheduler.h"

namespace movaro::runner {
namespace {

using nlohmann::ordered_json;

void write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

constexpr auto kNetwork = R"({
  "services": [
    {"name": "Ethernet", "id": "E1", "device": "en5",
     "web_proxy": {"enabled": true, "server": "192.0.2.80", "port": 3128}},
    {"name": "Wi-Fi", "id": "W1", "device": "en0",
     "socks_proxy": {"enabled": true, "server": "localhost", "port": 7891}},
    {"name": "Off", "id": "O1", "enabled": false, "device": "en6",
     "web_proxy": {"enabled": true, "server": "127.0.0.1", "port": 8080}}],
  "routes": {
    "inet": [{"destination": "default", "gateway": "192.0.2.1", "flags": "UGScIg", "netif": "en5"},
             {"destination": "default", "gateway": "10.0.0.1", "flags": "UGSc", "netif": "en0"}],
    "inet6": [{"destination": "default", "gateway": "fe80::%utun0", "flags": "UGcIg", "netif": "utun0"}]}
})";

TEST(MacsimNetworkFacts, ProxiesOfThePrimaryServiceAndEachDevice) {
  QTemporaryDir root;
  write(root.filePath("network.json"), kNetwork);
  MacsimDynamicStore store(root.path().toStdString());
  // Each service's map lists all four enables, with host and port only for the protocol that is
  // on.
  const ordered_json wifi{{"HTTPEnable", 0},       {"HTTPSEnable", 0},       {"SOCKSEnable", 1},
                          {"SOCKSProxy", "localhost"}, {"SOCKSPort", 7891}, {"ProxyAutoConfigEnable", 0}};
  const ordered_json ethernet{{"HTTPEnable", 1}, {"HTTPProxy", "192.0.2.80"}, {"HTTPPort", 3128},
                              {"HTTPSEnable", 0}, {"SOCKSEnable", 0},         {"ProxyAutoConfigEnable", 0}};
  auto expected = wifi;
  // The top level is the primary service's map. __SCOPED__ holds one entry per enabled service,
  // keyed by its device. The disabled en6, with its local proxy, appears nowhere.
  expected["__SCOPED__"] = {{"en5", ethernet}, {"en0", wifi}};
  EXPECT_EQ(store.copyProxies(), expected) << "the I-flagged default row does not make en5 primary";
  EXPECT_EQ(primaryInterfaceName(&store), QStringLiteral("en0"));
  EXPECT_EQ(store.value("State:/Network/Global/IPv6"), ordered_json()) << "utun0's default is interface-scoped";

  // The same store reads the rewritten file, so the change takes effect on the next call. With no
  // routes there is no primary service, and the first enabled service supplies the proxies.
  write(root.filePath("network.json"), R"({"services": [{"name": "Off", "enabled": false, "device": "en6"},
      {"name": "Wi-Fi", "device": "en0", "auto_proxy": {"enabled": true, "url": "http://127.0.0.1:33331/p.pac"}}]})");
  const auto pac = store.copyProxies();
  ASSERT_TRUE(pac);
  EXPECT_EQ((*pac)["ProxyAutoConfigURLString"], "http://127.0.0.1:33331/p.pac") << "the first enabled service without a route";
  EXPECT_EQ(primaryInterfaceName(&store), std::nullopt);

  // A file that does not parse gives no proxies at all rather than an empty map.
  write(root.filePath("network.json"), "{broken");
  EXPECT_EQ(store.copyProxies(), std::nullopt);
}

TEST(MacsimRunningApps, EndedOnesAreNotListedAndNamesFollowTheRulesOrder) {
  QTemporaryDir root;
  MacsimRunningApps apps(root.path().toStdString());
  // Before apps.json exists, the list is empty.
  EXPECT_TRUE(apps.list().isEmpty());
  // The third entry has no terminated field and still counts as running. Its empty name is
  // dropped, its executable file name is its only name, and it has no bundle identifier.
  write(root.filePath("apps.json"), R"([
    {"bundle_id": "app.clash-verge.desktop", "name": "Clash Verge", "bundle_path": "/Applications/Clash Verge.app",
     "executable_path": "/Applications/Clash Verge.app/Contents/MacOS/clash-verge", "pid": 501, "terminated": false},
    {"bundle_id": "com.nssurge.surge-mac", "name": "Surge", "pid": 502, "terminated": true},
    {"name": "", "executable_path": "/usr/local/bin/nekobox", "pid": 503}])");
  const auto list = apps.list();
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].pid, 501);
  const auto first = runningAppOf(list[0]);
  EXPECT_EQ(first.bundleID, QStringLiteral("app.clash-verge.desktop"));
  // The names are the localized name, the bundle folder name without .app, and the executable file
  // name; the first two being equal is kept as it is.
  EXPECT_EQ(first.names, (QStringList{"Clash Verge", "Clash Verge", "clash-verge"}));
  const auto second = runningAppOf(list[1]);
  EXPECT_EQ(second.bundleID, std::nullopt);
  EXPECT_EQ(second.names, QStringList{"nekobox"});
}

TEST(ConflictCheckStandIns, SeededMachineGivesTheFullAnswer) {
  QTemporaryDir root;
  // Three running apps: one with a com.movaro identifier whose name matches no product, a ClashX
  // helper matched by its identifier, and an app matched by the name nekobox.
  write(root.filePath("apps.json"), R"([
    {"bundle_id": "com.movaro.mobileclient.mac", "name": "Movaro", "pid": 10},
    {"bundle_id": "com.west2online.clashx.helper", "name": "ClashX Helper", "pid": 11},
    {"name": "nekobox", "pid": 12}])");
  // The en0 default row is I-flagged, so utun4 is the primary interface, which makes otherVpn
  // true; the local PAC address makes foreignSystemProxy true.
  write(root.filePath("network.json"), R"({
    "services": [{"name": "Wi-Fi", "id": "W1", "device": "en0",
                  "auto_proxy": {"enabled": true, "url": "http://127.0.0.1:6152/proxy.pac"}}],
    "routes": {"inet": [{"destination": "default", "gateway": "198.18.0.1", "flags": "UGSc", "netif": "utun4"},
                        {"destination": "default", "gateway": "192.168.1.1", "flags": "UGScI", "netif": "en0"}]}})");
  // conflictSources gets no root for the dynamic store, so MACSIM_ROOT is pointed at the temporary
  // root. The previous value is restored, or the variable removed, once the answer arrives or the
  // wait gives up.
  const QByteArray saved = qgetenv("MACSIM_ROOT");
  qputenv("MACSIM_ROOT", root.path().toLocal8Bit());

  FakeScheduler scheduler;
  ConnectionCheck check(scheduler, {});
  MacsimRunningApps apps(root.path().toStdString());
  check.setConflictSources(conflictSources(apps, std::nullopt));
  std::optional<ordered_json> answer;
  check.detectNetworkConflicts([&](ordered_json m) { answer = std::move(m); });
  QElapsedTimer guard;
  guard.start();
  while (!answer && guard.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  if (saved.isNull()) qunsetenv("MACSIM_ROOT"); else qputenv("MACSIM_ROOT", saved);

  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (ordered_json{{"conflicts", {"ClashX", "NekoRay"}},
                                   {"foreignSystemProxy", true},
                                   {"otherVpn", true},
                                   {"detail",
                                    {"认出的代理软件: ClashX、NekoRay", "系统代理: HTTP 关, HTTPS 关, SOCKS 关, PAC 开·本机",
                                     "默认路由网卡: utun4"}}}));
}

}  // namespace
}  // namespace movaro::runner
