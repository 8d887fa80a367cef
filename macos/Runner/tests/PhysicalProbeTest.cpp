/*
 * Tests for the probe that checks connectivity over the machine's physical interface, and for its
 * helpers: one-shot waiting primitives, choosing and checking the physical path, finding DNS
 * servers in a dynamic store, and the ConnectionCheck entry point that runs a probe on a worker
 * under a time budget. The anonymous-namespace helpers feed the probe its platform inputs:
 * FakeStore answers from a fixed key map, FixedPathMonitor reports one path when started, and
 * platformWith bundles both with a RecordingLog into a ProbePlatform. Some tests set environment
 * variables around calls that read a simulated machine from a network.json in a temporary
 * directory. Entry-point tests drive timers with FakeScheduler and pump the Qt event loop to
 * collect answers posted back from the worker.
 */
#include <link.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <semaphore>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ConnectionCheck.h"
#include "DynamicStore.h"
#include "PhysicalProbe.h"
#include "ProbeSync.h"
#include "RecordingLog.h"
#include "core/async/fake_scheduler.h"

using namespace movaro::runner;
using movaro::FakeScheduler;
using movaro::runner::testing::RecordingLog;
using nlohmann::ordered_json;

namespace {

// Dereferences the parse result unchecked, so every test relies on these three fields forming a
// valid request.
ConnectionCheckRules::ProbeRequest request() {
  return *ConnectionCheckRules::parseProbeRequest(
      {{"dnsHost", "captive.test"}, {"httpUrl", "http://captive.test/"}, {"expectBody", "Success"}});
}

// Keys are public so each test fills the map directly before building a probe.
class FakeStore final : public DynamicStore {
 public:
  std::map<QString, ordered_json> keys;
  // Returns every key whose whole text matches any pattern, because anchoredPattern forbids
  // partial matches; the result is never nullopt, and an invalid pattern just matches nothing.
  std::optional<std::map<QString, ordered_json>> copyMultiple(const QStringList& patterns) override {
    std::map<QString, ordered_json> out;
    for (const auto& [key, value] : keys)
      for (const auto& pattern : patterns)
        if (QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(key).hasMatch())
          out[key] = value;
    return out;
  }
  // An absent key yields a null json rather than an error.
  ordered_json value(const QString& key) override { return keys.count(key) ? keys[key] : ordered_json(); }
};

// Calls onUpdate once, synchronously, from start, or never when no path was given; in that case
// the probe can only give up when its own wait runs out.
class FixedPathMonitor final : public PathMonitor {
 public:
  explicit FixedPathMonitor(std::optional<NetworkPath> path) : path_(std::move(path)) {}
  void start(std::function<void(const NetworkPath&)> onUpdate) override {
    if (path_) onUpdate(*path_);
  }
  void cancel() override {}

 private:
  std::optional<NetworkPath> path_;
};

// Each probe asks the dynamicStore factory for a store; every call snapshots the shared store's
// keys at that moment, and a null store makes the factory return nullptr.
ProbePlatform platformWith(std::shared_ptr<RecordingLog> log, std::optional<NetworkPath> path = std::nullopt,
                           std::shared_ptr<FakeStore> store = nullptr) {
  ProbePlatform platform;
  platform.log = std::move(log);
  // The path is captured by value, so every monitor created reports the same path.
  platform.pathMonitor = [path] { return std::make_unique<FixedPathMonitor>(path); };
  platform.dynamicStore = [store](const QString&) -> std::unique_ptr<DynamicStore> {
    if (!store) return nullptr;
    auto copy = std::make_unique<FakeStore>();
    copy->keys = store->keys;
    return copy;
  };
  return platform;
}

// Wraps the addresses as {"ServerAddresses": [...]}, the shape of a DNS entry in the store.
ordered_json servers(std::initializer_list<const char*> list) {
  ordered_json out = ordered_json::array();
  for (const char* s : list) out.push_back(s);
  return {{"ServerAddresses", out}};
}

}  // namespace

// Both waiters may start before or after the first set; either way they must see 1, and the second
// set must be ignored.
TEST(ProbeSync, FutureKeepsTheFirstValueForEveryWaiter) {
  Future<int> future;
  int first = 0;
  int second = 0;
  std::thread a([&] { first = future.wait(); });
  std::thread b([&] { second = future.wait(); });
  future.set(1);
  future.set(2);
  a.join();
  b.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  // The deadline is already now, so this passes only because the value is stored; the unset future
  // below times out at once and yields nothing.
  EXPECT_EQ(future.wait(std::chrono::steady_clock::now()), 1);
  Future<int> empty;
  EXPECT_FALSE(empty.wait(std::chrono::steady_clock::now()));
}

// deliver reports whether this call reached the callback; the second call returns false and the
// callback does not run.
TEST(ProbeSync, OnceReplyDeliversOnce) {
  int calls = 0;
  OnceReply<int> reply([&](int) { ++calls; });
  EXPECT_TRUE(reply.deliver(1));
  EXPECT_FALSE(reply.deliver(2));
  EXPECT_EQ(calls, 1);
}

// The sandbox without a namespace of its own: the machine's links never reach the path, so no
// probe can pick one of them.
TEST(PathChoice, TheSandboxShowsOnlyTheServicesLinksAndLoopback) {
  // serviceLinksOnly keeps loopback and the kernel links a service names, with the kernel's type
  // (en0 stays wiredEthernet though the service says wifi); en1 is dropped because no kernel link
  // has that name.
  const QList<KernelLink> links = {{"lo", true, InterfaceType::loopback},
                                   {"eth0", true, InterfaceType::wiredEthernet},
                                   {"en0", true, InterfaceType::wiredEthernet},
                                   {"wlan0", true, InterfaceType::wifi}};
  const QList<ServiceDevice> services = {{"en0", InterfaceType::wifi}, {"en1", std::nullopt}};
  const QList<KernelLink> kept = {{"lo", true, InterfaceType::loopback},
                                  {"en0", true, InterfaceType::wiredEthernet}};
  EXPECT_EQ(serviceLinksOnly(links, services), kept);

  // The simulated service's device mvnolink0 matches no kernel link, so with the variable set only
  // loopback should remain in the current path.
  QTemporaryDir macsim;
  QFile network(macsim.filePath(QStringLiteral("network.json")));
  ASSERT_TRUE(network.open(QIODevice::WriteOnly));
  network.write(R"({"services": [{"name": "Wi-Fi", "device": "mvnolink0", "hardware": "wifi"}]})");
  network.close();
  qputenv("MOVARO_DEV_SERVICE_LINKS_ONLY", "1");
  const auto path = KernelPathMonitor::current(std::filesystem::path(macsim.path().toStdString()));
  // Unset straight away so later tests see the unfiltered path.
  qunsetenv("MOVARO_DEV_SERVICE_LINKS_ONLY");
  for (const auto& shown : path.availableInterfaces)
    EXPECT_EQ(shown.type, InterfaceType::loopback) << shown.name.toStdString();
  auto probe = std::make_shared<PhysicalProbe>(request(), platformWith(std::make_shared<RecordingLog>(), path));
  EXPECT_FALSE(probe->physicalInterface(1.0));
}

TEST(PathChoice, ServicesFirstAndHardwareWins) {
  const QList<KernelLink> links = {{"lo", true, InterfaceType::loopback},
                                   {"en0", true, InterfaceType::wiredEthernet},
                                   {"en1", true, InterfaceType::wiredEthernet},
                                   {"utun4", true, InterfaceType::wiredEthernet},
                                   {"en2", false, InterfaceType::wiredEthernet}};
  // Service devices come first in service order, with the service's hardware type where one is
  // given (en1 becomes wifi, en0 keeps wiredEthernet); en2 is dropped because its link is down;
  // then the other up links follow in kernel order.
  const auto path =
      makeNetworkPath(links, {{"en1", InterfaceType::wifi}, {"en2", std::nullopt}, {"en0", std::nullopt}});
  const QList<NetworkInterface> expected = {{"en1", InterfaceType::wifi},
                                            {"en0", InterfaceType::wiredEthernet},
                                            {"lo", InterfaceType::loopback},
                                            {"utun4", InterfaceType::wiredEthernet}};
  EXPECT_EQ(path.availableInterfaces, expected);

  auto log = std::make_shared<RecordingLog>();
  auto probe = std::make_shared<PhysicalProbe>(request(), platformWith(log, path));
  // The first interface that is neither loopback nor a tunnel is chosen: en1.
  EXPECT_EQ(probe->physicalInterface(1.0), (NetworkInterface{"en1", InterfaceType::wifi}));
  auto tunnelOnly = std::make_shared<PhysicalProbe>(
      request(), platformWith(log, NetworkPath{{{"lo", InterfaceType::loopback},
                                                {"utun4", InterfaceType::wiredEthernet}}}));
  EXPECT_FALSE(tunnelOnly->physicalInterface(1.0));
  auto noPath = std::make_shared<PhysicalProbe>(request(), platformWith(log, std::nullopt));
  // No path is ever reported, so the short wait keeps the test quick while physicalInterface gives
  // up.
  EXPECT_FALSE(noPath->physicalInterface(0.05));
}

// A socket is on path only when its interface list is exactly the probe's interface and its source
// address, compared lowercased without scope, lies in ifaceAddresses; an empty address set skips
// the source check.
TEST(PathCheck, TunnelsOtherInterfacesAndForeignSourcesAreOffPath) {
  struct Case {
    const char* name;
    SocketPath path;
    QSet<QString> ifaceAddresses;
    bool matches;
  };
  const Case cases[] = {
      {"on en0", {{"en0"}, "192.168.50.2"}, {"192.168.50.2"}, true},
      {"scoped source", {{"en0"}, "FE80::2%en0"}, {"fe80::2"}, true},
      {"no address set", {{"en0"}, "10.0.0.9"}, {}, true},
      {"routed through the tunnel", {{"en0", "utun4"}, "192.168.50.2"}, {"192.168.50.2"}, false},
      {"another interface", {{"en1"}, std::nullopt}, {}, false},
      {"foreign source", {{"en0"}, "10.99.0.2"}, {"192.168.50.2"}, false},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<RecordingLog>();
    auto probe = std::make_shared<PhysicalProbe>(request(), platformWith(log));
    probe->iface = NetworkInterface{"en0", InterfaceType::wiredEthernet};
    probe->ifaceAddresses = c.ifaceAddresses;
    EXPECT_EQ(probe->verifyPath(c.path), c.matches) << c.name;
    EXPECT_EQ(probe->offPath.get(), !c.matches) << c.name;
    // Each off-path result writes exactly one log line and sets offPath; a match writes nothing.
    EXPECT_EQ(log->lines().size(), c.matches ? 0 : 1) << c.name;
  }
  auto log = std::make_shared<RecordingLog>();
  auto probe = std::make_shared<PhysicalProbe>(request(), platformWith(log));
  probe->iface = NetworkInterface{"en0", InterfaceType::wiredEthernet};
  EXPECT_FALSE(probe->verifyPath(SocketPath{{"en0", "utun4"}, std::nullopt}));
  // The line names the expected interface and the actual interface list joined by a comma.
  EXPECT_EQ(log->lines(),
            QStringList{"[Movaro] 连接检查:物理探测的连接没走 en0（实际 en0,utun4），整轮回 nil"});
  // With no socket path to inspect, the check passes.
  EXPECT_TRUE(probe->verifyPath(std::nullopt));
}

// These errno values mean the network is unreachable and leave sawSignal unset; any other error,
// and a missing error code, counts as a signal. An empty ProbePlatform is enough for noteError
// here.
TEST(PathCheck, OnlyErrorsThatAreNotOfflineCountAsSignal) {
  for (int offline : {ENETUNREACH, EHOSTUNREACH, ENETDOWN, EHOSTDOWN, EADDRNOTAVAIL}) {
    auto probe = std::make_shared<PhysicalProbe>(request(), ProbePlatform{});
    probe->noteError(offline);
    EXPECT_FALSE(probe->sawSignal.get()) << offline;
  }
  for (std::optional<int> signal :
       {std::optional<int>(ECONNREFUSED), std::optional<int>(ETIMEDOUT), std::optional<int>()}) {
    auto probe = std::make_shared<PhysicalProbe>(request(), ProbePlatform{});
    probe->noteError(signal);
    EXPECT_TRUE(probe->sawSignal.get());
  }
}

// isIPLiteral accepts a bracketed IPv6 with a scope and a dotted IPv4, and rejects host names.
TEST(PathCheck, AddressConversions) {
  EXPECT_TRUE(PhysicalProbe::isIPLiteral("[FE80::1%en0]"));
  EXPECT_TRUE(PhysicalProbe::isIPLiteral("192.0.2.1"));
  EXPECT_FALSE(PhysicalProbe::isIPLiteral("captive.test"));
  auto probe = std::make_shared<PhysicalProbe>(request(), ProbePlatform{});
  probe->iface = NetworkInterface{"lo", InterfaceType::loopback};
  // The literal's own scope (en9) is replaced by the index of the probe's interface, lo here.
  const auto linkLocal = probe->endpointHost("[FE80::1%en9]");
  ASSERT_TRUE(linkLocal);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6&>(*linkLocal).sin6_scope_id, interfaceIndex("lo"));
  // addressString prints the address without its scope.
  EXPECT_EQ(PhysicalProbe::addressString(*linkLocal), QStringLiteral("fe80::1"));
  EXPECT_EQ(PhysicalProbe::addressString(*probe->endpointHost("192.0.2.7")), QStringLiteral("192.0.2.7"));
  EXPECT_FALSE(probe->endpointHost("captive.test"));
}

// Duplicates across outcomes are kept once, and IPv4 comes before IPv6 while each family keeps its
// first-seen order: the second case turns ::1, .7, ::2, .8 into .7, .8, ::1, ::2.
TEST(DNSStep, MergesAddressesOnceWithIPv4First) {
  using O = PhysicalProbe::ServerOutcome;
  EXPECT_EQ(PhysicalProbe::mergeAddresses(
                {O{"ok", {"203.0.113.5", "2001:db8::5"}, true}, O{"ok", {"203.0.113.5"}, true}}),
            (QStringList{"203.0.113.5", "2001:db8::5"}));
  EXPECT_EQ(PhysicalProbe::mergeAddresses(
                {O{"ok", {"2001:db8::1", "192.0.2.7", "2001:db8::2", "192.0.2.8"}, true}}),
            (QStringList{"192.0.2.7", "192.0.2.8", "2001:db8::1", "2001:db8::2"}));
}

// Services A and B name en0 in their IPv4 or IPv6 state and C names en1, so only A's and B's
// servers count.
TEST(DNSStep, ServersComeFromTheInterfacesServices) {
  auto store = std::make_shared<FakeStore>();
  store->keys["State:/Network/Service/B/IPv4"] = {{"InterfaceName", "en0"}};
  store->keys["State:/Network/Service/B/IPv6"] = {{"InterfaceName", "en0"}};
  store->keys["State:/Network/Service/A/IPv4"] = {{"InterfaceName", "en0"}};
  store->keys["State:/Network/Service/C/IPv4"] = {{"InterfaceName", "en1"}};
  store->keys["State:/Network/Service/A/DNS"] =
      servers({"192.0.2.1", "127.0.0.1", "[FE80::1%en0]", "192.0.2.1"});
  store->keys["State:/Network/Service/B/DNS"] = servers({"192.0.2.2", "192.0.2.3", "192.0.2.4"});
  store->keys["State:/Network/Service/C/DNS"] = servers({"192.0.2.99"});
  auto probe = std::make_shared<PhysicalProbe>(
      request(), platformWith(std::make_shared<RecordingLog>(), std::nullopt, store));
  EXPECT_EQ(probe->dnsServers("en0"), (std::pair<QStringList, QString>{
                                          {"192.0.2.1", "fe80::1", "192.0.2.2", "192.0.2.3"}, "网卡下发"}));

  // Once a Setup DNS entry exists for a service on en0, its servers replace all State servers and
  // the label changes.
  store->keys["Setup:/Network/Service/B/DNS"] = servers({"198.51.100.1", "198.51.100.2"});
  auto manual = std::make_shared<PhysicalProbe>(
      request(), platformWith(std::make_shared<RecordingLog>(), std::nullopt, store));
  EXPECT_EQ(manual->dnsServers("en0"),
            (std::pair<QStringList, QString>{{"198.51.100.1", "198.51.100.2"}, "手填"}));
  // An interface that no service names gives an empty list with its own label.
  EXPECT_EQ(manual->dnsServers("en7"), (std::pair<QStringList, QString>{{}, "无"}));
  // Without a store the factory returns nullptr, which dnsServers reports with a separate label.
  auto closed = std::make_shared<PhysicalProbe>(request(), platformWith(std::make_shared<RecordingLog>()));
  EXPECT_EQ(closed->dnsServers("en0"), (std::pair<QStringList, QString>{{}, "问不出来"}));
}

namespace {

// MACSIM_ROOT names a simulated Mac for one test.
class SimulatedMac {
 public:
  // Writes network.json into a fresh temporary directory and points MACSIM_ROOT at it; the
  // destructor restores the earlier value.
  explicit SimulatedMac(const char* network) {
    QFile file(dir_.filePath("network.json"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(network);
    // Whether the variable was set is kept apart from its value, so an unset variable is unset
    // again instead of becoming empty.
    had_ = qEnvironmentVariableIsSet("MACSIM_ROOT");
    before_ = qgetenv("MACSIM_ROOT");
    qputenv("MACSIM_ROOT", dir_.path().toLocal8Bit());
  }
  ~SimulatedMac() {
    if (had_)
      qputenv("MACSIM_ROOT", before_);
    else
      qunsetenv("MACSIM_ROOT");
  }

 private:
  // Declared first, so the directory exists before the constructor body writes into it.
  QTemporaryDir dir_;
  bool had_ = false;
  QByteArray before_;
};

}  // namespace

// Connected, the helper points Wi-Fi's DNS at the engine's utun, which only the simulated Mac
// holds: the tunnel's address is known as one and that server is never asked over Wi-Fi.
TEST(DNSStep, TheSimulatedTunnelsAddressesAreTunnelAddresses) {
  SimulatedMac mac(R"({"interfaces": [
      {"name": "utun5", "flags": ["UP", "POINTOPOINT", "RUNNING", "MULTICAST"], "mtu": 9000,
       "ipv4": [{"address": "172.19.0.1", "prefix_length": 30, "broadcast": "172.19.0.1"}],
       "ipv6": [{"address": "fdfe:dcba:9876::1", "prefix_length": 126}]}]})");
  const QSet<QString> tunnel{"172.19.0.1", "fdfe:dcba:9876::1"};
  // With no name, addresses of every interface are returned, and they include the tunnel's two.
  EXPECT_EQ(PhysicalProbe::interfaceAddresses(std::nullopt) & tunnel, tunnel);
  EXPECT_EQ(PhysicalProbe::interfaceAddresses(QStringLiteral("utun5")), tunnel);

  auto store = std::make_shared<FakeStore>();
  store->keys["State:/Network/Service/W/IPv4"] = {{"InterfaceName", "en0"}};
  // The Setup server is the tunnel's own address, so it is skipped and the State server is used,
  // unlike the override seen with Setup entries above.
  store->keys["Setup:/Network/Service/W/DNS"] = servers({"172.19.0.1"});
  store->keys["State:/Network/Service/W/DNS"] = servers({"192.0.2.53"});
  auto probe = std::make_shared<PhysicalProbe>(
      request(), platformWith(std::make_shared<RecordingLog>(), std::nullopt, store));
  EXPECT_EQ(probe->dnsServers("en0"), (std::pair<QStringList, QString>{{"192.0.2.53"}, "网卡下发"}));
}

// A path on en0 but an empty store leaves no DNS servers, so run gives no value and logs why.
TEST(PhysicalRun, NoServersGivesNoValueWithItsLine) {
  auto log = std::make_shared<RecordingLog>();
  auto store = std::make_shared<FakeStore>();
  auto probe = std::make_shared<PhysicalProbe>(
      request(), platformWith(log, NetworkPath{{{"en0", InterfaceType::wiredEthernet}}}, store));
  EXPECT_FALSE(probe->run());
  EXPECT_EQ(log->lines(),
            QStringList{"[Movaro] 连接检查:物理网卡 en0 的 DNS 服务器问不出来，物理探测回 nil"});
}

namespace {

// Runs the event loop until `done` holds; the probe's worker posts its answer there.
template <typename F>
bool processUntil(F done) {
  // Wall-clock guard of 20000 ms so a stuck worker fails the test instead of hanging it; the final
  // done() call reports the outcome.
  QElapsedTimer guard;
  guard.start();
  while (!done() && guard.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

}  // namespace

// Without dnsHost the request does not parse, so the callback runs synchronously with no value, no
// timer is scheduled and the run function is never called.
TEST(PhysicalProbeEntry, AnUnusableRequestAnswersAtOnceWithoutATimer) {
  FakeScheduler scheduler;
  bool ran = false;
  ConnectionCheck check(scheduler, [&](const auto&) {
    ran = true;
    return std::optional<ordered_json>();
  });
  int answers = 0;
  check.physicalProbe({{"httpUrl", "http://captive.test/"}}, [&](std::optional<ordered_json> result) {
    ++answers;
    EXPECT_FALSE(result);
  });
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(scheduler.pendingTimerCount(), 0);
  EXPECT_FALSE(ran);
}

// With these timeouts the budget ends at 12.5 s, 1.5 s past their 11 s sum: at 12.499 s there is
// still no answer, one millisecond later there is.
TEST(PhysicalProbeEntry, ABlockedRunGivesNoValueAfterTheBudgetAndALateResultChangesNothing) {
  FakeScheduler scheduler;
  std::binary_semaphore release{0};
  std::atomic<bool> finished = false;
  ConnectionCheck check(scheduler, [&](const auto&) {
    // Blocks the worker until the test releases it, so the budget timer fires first.
    release.acquire();
    finished = true;
    return std::optional<ordered_json>(ordered_json{{"dns", "ok"}});
  });
  std::vector<std::optional<ordered_json>> answers;
  check.physicalProbe({{"dnsHost", "captive.test"},
                       {"httpUrl", "http://captive.test/"},
                       {"dnsTimeoutMs", 3000},
                       {"httpTimeoutMs", 5000},
                       {"tcpTimeoutMs", 3000}},
                      [&](std::optional<ordered_json> result) { answers.push_back(std::move(result)); });
  scheduler.advance(std::chrono::microseconds(12'499'000));
  // Flushes anything already posted, so the empty check is not just a race with the event loop.
  QCoreApplication::processEvents();
  EXPECT_TRUE(answers.empty());
  // The budget timer fires inside advance and answers synchronously with no value.
  scheduler.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0]);

  // The late result is then posted; after pumping the loop there must still be exactly one answer.
  release.release();
  ASSERT_TRUE(processUntil([&] { return finished.load(); }));
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(answers.size(), 1u);
}

// The worker's result reaches the callback through the event loop on the test's thread, and the
// budget timer is cancelled afterwards.
TEST(PhysicalProbeEntry, ARunThatEndsInTimeAnswersOnTheMainThread) {
  FakeScheduler scheduler;
  ConnectionCheck check(scheduler, [](const auto& request) {
    return std::optional<ordered_json>(ordered_json{{"host", request.dnsHost.toStdString()}});
  });
  std::optional<ordered_json> answer;
  std::thread::id thread;
  check.physicalProbe({{"dnsHost", "captive.test"}, {"httpUrl", "http://captive.test/"}},
                      [&](std::optional<ordered_json> result) {
                        answer = std::move(result);
                        thread = std::this_thread::get_id();
                      });
  ASSERT_TRUE(processUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, (ordered_json{{"host", "captive.test"}}));
  EXPECT_EQ(thread, std::this_thread::get_id());
  EXPECT_EQ(scheduler.pendingTimerCount(), 0);
}

// Every thread of the process gets, and touches, its own copy of the static thread-local storage
// of every loaded object: the probes' receive buffers must not be part of it.
TEST(PhysicalProbeEntry, ThreadsCarryNoReceiveBuffersOfTheProbes) {
  // Sums the TLS segment sizes of every loaded object; p_memsz includes the zero-filled part,
  // which is what each thread must allocate.
  std::size_t perThread = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* total) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_TLS) *static_cast<std::size_t*>(total) += info->dlpi_phdr[i].p_memsz;
        }
        return 0;
      },
      &perThread);
  // This program links the probes (the tests above use them), so their storage would count here.
  EXPECT_LT(perThread, std::size_t{16} << 10);
}
