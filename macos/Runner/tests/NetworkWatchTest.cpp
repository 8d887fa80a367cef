// The network snapshot, and the watch's quiet period on virtual time with a fake path source.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "NetworkWatch.h"
#include "core/async/fake_scheduler.h"

namespace movaro::runner {
namespace {

using nlohmann::ordered_json;
using T = InterfaceType;

// Builds a path whose interfaces keep the given order; the flags default to a satisfied,
// unmetered, unconstrained path, so each case passes only the flags it changes.
NetworkPath path(QList<NetworkInterface> interfaces, bool satisfied = true, bool expensive = false, bool constrained = false) {
  NetworkPath p;
  p.availableInterfaces = std::move(interfaces);
  p.satisfied = satisfied;
  p.expensive = expensive;
  p.constrained = constrained;
  return p;
}

// Going by these cases, kind comes from the best type present whatever its position (cellular over
// wifi, wifi over ethernet), while iface is the first interface in path order that is neither
// other nor loopback. For example, en5 ethernet then en0 wifi gives kind wifi and iface en5. An
// unsatisfied path gives kind none but keeps its iface.
TEST(NetworkSnapshot, KindAndInterfaceFromThePath) {
  struct Case {
    const char* name;
    NetworkPath path;
    ordered_json expected;
  };
  const std::vector<Case> cases{
      {"wifi", path({{"en0", T::wifi}}), {{"kind", "wifi"}, {"expensive", false}, {"constrained", false}, {"iface", "en0"}}},
      {"cellular before wifi", path({{"en0", T::wifi}, {"pdp_ip0", T::cellular}}, true, true, true),
       {{"kind", "cellular"}, {"expensive", true}, {"constrained", true}, {"iface", "en0"}}},
      {"wifi before ethernet", path({{"en5", T::wiredEthernet}, {"en0", T::wifi}}),
       {{"kind", "wifi"}, {"expensive", false}, {"constrained", false}, {"iface", "en5"}}},
      {"other and loopback are skipped for iface", path({{"utun4", T::other}, {"lo0", T::loopback}, {"en5", T::wiredEthernet}}),
       {{"kind", "ethernet"}, {"expensive", false}, {"constrained", false}, {"iface", "en5"}}},
      {"only others", path({{"utun4", T::other}}), {{"kind", "other"}, {"expensive", false}, {"constrained", false}, {"iface", ""}}},
      {"not satisfied", path({{"en0", T::wifi}}, false),
       {{"kind", "none"}, {"expensive", false}, {"constrained", false}, {"iface", "en0"}}},
  };
  for (const auto& c : cases) {
    // Tags any failed expectation with the case's name, so one loop can report each case apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NetworkWatch::snapshotOf(c.path), c.expected);
  }
}

// Satisfied needs an available link that is no loopback with a default route; the marks come
// from the service of the first such link in path order.
TEST(PathSatisfied, DefaultRouteOnAnAvailableLinkAndTheMarksOfItsService) {
  // The second field tells whether the link is available: en2 is the one link that is down, lo is
  // the loopback and utun4 is an up link of type other.
  const QList<KernelLink> links = {{"lo", true, T::loopback},
                                   {"en0", true, T::wiredEthernet},
                                   {"en1", true, T::wiredEthernet},
                                   {"en2", false, T::wiredEthernet},
                                   {"utun4", true, T::other}};
  // The last two fields are expensive and constrained, as the "only expensive" and "only
  // constrained" cases show; this wifi service sets neither.
  const ServiceDevice wifi{"en0", T::wifi, false, false};
  // Metered and constrained, so any case whose result carries both marks took them from en1.
  const ServiceDevice phone{"en1", T::cellular, true, true};
  struct Case {
    const char* name;
    QList<ServiceDevice> services;
    QList<QString> routed;
    bool satisfied;
    bool expensive;
    bool constrained;
  };
  // The order of routed does not matter, but the order of services does. With services {wifi,
  // phone} and routed {en1, en0}, en0's unmarked service wins. With {phone, wifi} and routed {en0,
  // en1}, en1's marks win.
  const std::vector<Case> cases{
      {"no default route", {wifi, phone}, {}, false, false, false},
      {"a default route on an available link", {wifi}, {"en0"}, true, false, false},
      {"only on a link that is down", {wifi}, {"en2"}, false, false, false},
      {"only on loopback", {wifi}, {"lo"}, false, false, false},
      {"loopback named by a service as ethernet is still loopback", {{"lo", T::wiredEthernet}}, {"lo"}, false,
       false, false},
      {"a tunnel's default route counts", {}, {"utun4"}, true, false, false},
      {"a device the kernel lacks", {{"en9", T::wifi, true, true}}, {"en9"}, false, false, false},
      {"marks of the first routed link in service order", {wifi, phone}, {"en1", "en0"}, true, false, false},
      {"the metered service first", {phone, wifi}, {"en0", "en1"}, true, true, true},
      {"an unrouted marked service does not mark the path", {wifi, phone}, {"en0"}, true, false, false},
      {"a routed link without a service has no marks", {phone}, {"utun4"}, true, false, false},
      {"only expensive", {{"en0", T::wifi, true, false}}, {"en0"}, true, true, false},
      {"only constrained", {{"en0", T::wifi, false, true}}, {"en0"}, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Combines what the kernel reports of its links, the configured services and the names of
    // links that hold a default route into one path.
    const NetworkPath p = makeNetworkPath(links, c.services, c.routed);
    EXPECT_EQ(p.satisfied, c.satisfied);
    EXPECT_EQ(p.expensive, c.expensive);
    EXPECT_EQ(p.constrained, c.constrained);
  }
}

// Stands in for the kernel monitor. It keeps the callback given to start so a test can push paths
// itself, and it counts starts and cancels.
class FakePathSource final : public PathMonitor {
 public:
  void start(std::function<void(const NetworkPath&)> onUpdate) override {
    ++starts;
    deliver = std::move(onUpdate);
  }
  void cancel() override { ++cancels; }
  // Stays empty until start runs, so a test must call startIfNeeded before WatchRig::send.
  std::function<void(const NetworkPath&)> deliver;
  int starts = 0;
  int cancels = 0;
};

// Owns the fake scheduler and the watch; fake is a non-owning pointer into the source that the
// watch owns.
struct WatchRig {
  WatchRig() {
    auto source = std::make_unique<FakePathSource>();
    // The raw pointer is taken before the move, because afterwards source is null.
    fake = source.get();
    // Members are destroyed in reverse declaration order, so the watch goes before the scheduler
    // it was built with.
    watch = std::make_unique<NetworkWatch>(scheduler, std::move(source));
  }
  // Path updates arrive on the monitor's thread; the change reaches the main thread as an event.
  void send(const NetworkPath& p) {
    fake->deliver(p);
    // The update is handled here, before the test next advances virtual time, so the quiet period
    // counts from this point.
    QCoreApplication::processEvents();
  }
  FakeScheduler scheduler;
  FakePathSource* fake = nullptr;
  std::unique_ptr<NetworkWatch> watch;
};

TEST(NetworkWatchChanges, BeforeAnyUpdateAndStartedOnce) {
  WatchRig rig;
  // Before the source delivers anything, the snapshot is kind other with an empty iface.
  EXPECT_EQ(rig.watch->snapshot(), (ordered_json{{"kind", "other"}, {"expensive", false}, {"constrained", false}, {"iface", ""}}));
  rig.watch->startIfNeeded();
  EXPECT_EQ(rig.fake->starts, 1);
}

// Updates arrive at 0, 200 and 400 ms. At 999 ms there is still no event, though 600 ms have
// passed since the first, so each update restarts the quiet period. The single event comes at 1000
// ms, 600 ms after the last update, and it carries that update's ethernet snapshot.
TEST(NetworkWatchChanges, ABurstGivesOneEventWithTheLastSnapshot) {
  WatchRig rig;
  std::vector<ordered_json> events;
  rig.watch->setOnChange([&](const ordered_json& s) { events.push_back(s); });
  rig.watch->startIfNeeded();
  rig.send(path({{"en0", T::wifi}}));
  rig.scheduler.advance(std::chrono::milliseconds(200));
  rig.send(path({{"en0", T::wifi}}, false));
  rig.scheduler.advance(std::chrono::milliseconds(200));
  rig.send(path({{"en5", T::wiredEthernet}}));
  rig.scheduler.advance(std::chrono::milliseconds(599));
  EXPECT_TRUE(events.empty());
  rig.scheduler.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (ordered_json{{"kind", "ethernet"}, {"expensive", false}, {"constrained", false}, {"iface", "en5"}}));
}

TEST(NetworkWatchChanges, NoEventForAnUnchangedSnapshotOrWithoutAListener) {
  WatchRig rig;
  rig.watch->startIfNeeded();
  rig.send(path({{"en0", T::wifi}}));
  rig.scheduler.advance(std::chrono::seconds(1));
  // With no listener the snapshot is still updated; only the event is left out.
  EXPECT_EQ(rig.watch->snapshot()["iface"], "en0") << "kept without a listener";

  std::vector<ordered_json> events;
  rig.watch->setOnChange([&](const ordered_json& s) { events.push_back(s); });
  // utun4 is skipped for iface, and wifi still gives the kind, so the snapshot equals the previous
  // one and no event follows.
  rig.send(path({{"utun4", T::other}, {"en0", T::wifi}}));
  rig.scheduler.advance(std::chrono::seconds(1));
  EXPECT_TRUE(events.empty()) << "only an interface of type other changed";
  // The metered update and its undo both land inside one quiet period.
  rig.send(path({{"en0", T::wifi}}, true, true));
  rig.send(path({{"en0", T::wifi}}));
  rig.scheduler.advance(std::chrono::seconds(1));
  ASSERT_EQ(events.size(), 1u) << "a change and its undo within the quiet period";
  EXPECT_EQ(events[0]["expensive"], false);
}

}  // namespace
}  // namespace movaro::runner
