// bridge/events served for real: the events App gets for wake-ups, clock changes and network
// changes, driven by a fake event source and a fake path source on virtual time; and logind's
// signal on a private bus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "NetworkWatch.h"
#include "SystemEvents.h"
#include "adapter_fixture.h"
#include "channels/event_channel.h"
#include "channels/messenger_pair.h"
#include "core/async/fake_scheduler.h"
#include "platform/macos/mac_tunnel_platform.h"
#include "printers.h"

namespace movaro::runner {
namespace {

using channels::Value;
using Kind = SystemEventSource::Kind;
using test_support::drainEvents;

// Makes ObserverList's notify callable from tests. The tests read active() to count the observers
// registered for each kind.
class FakeEventSource final : public ObserverList {
 public:
  using ObserverList::notify;
};

// Counts start() calls and keeps the update callback so that sendPath can push paths by hand.
// cancel() does nothing.
class FakePathSource final : public PathMonitor {
 public:
  void start(std::function<void(const NetworkPath&)> onUpdate) override {
    ++starts;
    deliver = std::move(onUpdate);
  }
  void cancel() override {}
  std::function<void(const NetworkPath&)> deliver;
  int starts = 0;
};

// Builds a satisfied path with a single wired Ethernet interface with the given name.
NetworkPath wired(const char* name) {
  NetworkPath path;
  path.availableInterfaces = {{name, InterfaceType::wiredEthernet}};
  path.satisfied = true;
  return path;
}

// The native side as the start-up builds it, with App listening (or not) on the other side.
struct EventsRig {
  // NetworkWatch takes ownership of the path source, and the raw pointer stays behind for
  // delivering paths. install() on the native end is what starts the monitor, so starts is 1 right
  // after construction.
  EventsRig() {
    auto source = std::make_unique<FakePathSource>();
    path = source.get();
    watch = std::make_unique<NetworkWatch>(scheduler, std::move(source));
    events = std::make_unique<SystemEvents>(*watch, eventSource);
    events->install(pair.native());
  }
  // Subscribes on App's end. Draining lets the subscription reach the native side before any event
  // is fired.
  void listen() {
    channels::EventCallbacks callbacks;
    callbacks.onEvent = [this](const Value& event) { received.push_back(event); };
    subscription = channels::EventChannel(pair.app(), "bridge/events").listen(std::move(callbacks));
    drainEvents();
  }
  void cancel() {
    subscription.cancel();
    drainEvents();
  }
  void sendPath(const NetworkPath& p) {
    path->deliver(p);
    drainEvents();
  }
  void fire(Kind kind) {
    eventSource.notify(kind);
    drainEvents();
  }
  // Advances 600 ms of virtual time. In the listen test, two paths sent 300 ms apart produce one
  // network event, for the later path, only after this advance.
  void settle() {
    scheduler.advance(std::chrono::milliseconds(600));
    drainEvents();
  }

  // Destruction runs in reverse order, so events goes before watch, and both go before the
  // messenger pair and scheduler they use.
  FakeScheduler scheduler;
  channels::MessengerPair pair;
  FakeEventSource eventSource;
  FakePathSource* path = nullptr;
  std::unique_ptr<NetworkWatch> watch;
  std::unique_ptr<SystemEvents> events;
  channels::EventSubscription subscription;
  std::vector<Value> received;
};

// Wake and clock events carry only their type.
const Value kWake{{"type", "wake"}};
const Value kClock{{"type", "clockChanged"}};

TEST(SystemEvents, InstallStartsTheWatchAndNothingIsSentWithoutAListener) {
  EventsRig rig;
  EXPECT_EQ(rig.path->starts, 1) << "the monitor runs from install on";
  rig.sendPath(wired("en5"));
  rig.settle();
  rig.fire(Kind::wake);
  rig.fire(Kind::clockChanged);
  EXPECT_TRUE(rig.received.empty());
  // While nobody listens, no wake observer is registered on the event source.
  EXPECT_EQ(rig.eventSource.active(Kind::wake), 0);
  // The watch still takes paths in, so its snapshot follows the network even with no listener.
  EXPECT_EQ(rig.watch->snapshot()["iface"], "en5") << "the snapshot is kept for currentNetwork";
}

TEST(SystemEvents, WhileListenedEachEventIsSentOnceAndNothingAfterCancel) {
  EventsRig rig;
  rig.listen();
  rig.fire(Kind::wake);
  rig.fire(Kind::clockChanged);
  rig.sendPath(wired("en5"));
  // en6 arrives 300 ms after en5, before 600 ms have passed since en5. Only en6 appears in the
  // received events.
  rig.scheduler.advance(std::chrono::milliseconds(300));
  rig.sendPath(wired("en6"));
  rig.settle();
  const std::vector<Value> expected{
      kWake, kClock,
      Value{{"type", "network"}, {"kind", "ethernet"}, {"expensive", false}, {"constrained", false}, {"iface", "en6"}}};
  EXPECT_EQ(rig.received, expected);

  rig.cancel();
  // Cancelling removes the observers of both kinds from the event source.
  EXPECT_EQ(rig.eventSource.active(Kind::wake), 0);
  EXPECT_EQ(rig.eventSource.active(Kind::clockChanged), 0);
  rig.fire(Kind::wake);
  rig.sendPath(wired("en7"));
  rig.settle();
  EXPECT_EQ(rig.received, expected);
  // After the cancel nothing more is received, yet the snapshot still moves on to en7.
  EXPECT_EQ(rig.watch->snapshot()["iface"], "en7");
}

TEST(SystemEvents, ListeningAgainLeavesOneObserverOfEachKind) {
  struct Case {
    const char* name;
    bool cancelFirst;
  };
  // Whether the old subscription is cancelled first or replaced by a new listen, exactly one
  // observer of each kind must remain and each event must arrive once.
  for (const Case c : {Case{"listen, cancel, listen", true}, Case{"a new listen replaces the old", false}}) {
    SCOPED_TRACE(c.name);
    EventsRig rig;
    rig.listen();
    if (c.cancelFirst) rig.cancel();
    rig.listen();
    EXPECT_EQ(rig.eventSource.active(Kind::wake), 1);
    EXPECT_EQ(rig.eventSource.active(Kind::clockChanged), 1);
    rig.fire(Kind::wake);
    rig.sendPath(wired("en5"));
    rig.settle();
    ASSERT_EQ(rig.received.size(), 2u);
    EXPECT_EQ(rig.received[0], kWake);
    EXPECT_EQ(rig.received[1]["type"], "network");
  }
}

TEST(SystemEvents, GoneWhileListenedLeavesNoObserverAndSendsNothing) {
  EventsRig rig;
  rig.listen();
  rig.sendPath(wired("en5"));
  // Destroying SystemEvents while App is still listening must unregister its observers. Paths and
  // wake-ups after that reach no one.
  rig.events.reset();
  EXPECT_EQ(rig.eventSource.active(Kind::wake), 0);
  EXPECT_EQ(rig.eventSource.active(Kind::clockChanged), 0);
  rig.settle();
  rig.fire(Kind::wake);
  EXPECT_TRUE(rig.received.empty());
}

// The table App's adapter is tested against, produced by the real server. The native side sends
// only wake, clock and network events; a row of another type is not its to send.
TEST(SystemEvents, ReplaysTheWireTableOfBridgeEvents) {
  EventsRig rig;
  rig.listen();
  std::vector<Value> native;
  // Each row of a native type is replayed through the matching source, and the row itself becomes
  // the expected event. Received events must then match those rows exactly and in order.
  for (const Value& row : test_support::eventsWireTable()) {
    const std::string type = row.value("type", "");
    SCOPED_TRACE(row.dump());
    if (type == "wake") {
      rig.fire(Kind::wake);
    } else if (type == "clockChanged") {
      rig.fire(Kind::clockChanged);
    } else if (type == "network") {
      static const std::map<std::string, InterfaceType> kinds{{"wifi", InterfaceType::wifi},
                                                              {"ethernet", InterfaceType::wiredEthernet},
                                                              {"cellular", InterfaceType::cellular},
                                                              {"other", InterfaceType::other}};
      NetworkPath p;
      const std::string kind = row.at("kind");
      // Kind "none" gives an unsatisfied path. A kind that is not in the map, "none" included,
      // gets a Wi-Fi interface.
      p.satisfied = kind != "none";
      p.availableInterfaces = {{QString::fromStdString(row.at("iface").get<std::string>()),
                                kinds.count(kind) ? kinds.at(kind) : InterfaceType::wifi}};
      p.expensive = row.at("expensive");
      p.constrained = row.at("constrained");
      rig.sendPath(p);
      rig.settle();
    } else {
      // Rows of other types are neither replayed nor expected.
      continue;
    }
    native.push_back(row);
  }
  ASSERT_EQ(native.size(), 3u) << "the table names the three native events";
  EXPECT_EQ(rig.received, native);
}

TEST(SystemEvents, AppsAdapterReadsTheServersEvents) {
  EventsRig rig;
  // App's platform listens on App's end of the same pair, so the server's messages pass through
  // App's adapter.
  MacTunnelPlatform platform(rig.pair.app(), rig.scheduler);
  QList<PlatformEvent> seen;
  Registration listening = platform.events([&](const PlatformEvent& event) { seen.append(event); });
  drainEvents();
  NetworkPath phone;
  // utun4 comes first with type other, followed by the cellular pdp_ip0. The expected event names
  // pdp_ip0 with kind cellular.
  phone.availableInterfaces = {{"utun4", InterfaceType::other}, {"pdp_ip0", InterfaceType::cellular}};
  phone.satisfied = true;
  phone.expensive = true;
  rig.sendPath(phone);
  rig.settle();
  rig.fire(Kind::clockChanged);
  rig.fire(Kind::wake);
  // Events are expected in the order they were sent: network, then clock, then wake.
  const QList<PlatformEvent> expected{
      NetworkChanged{{NetworkKind::cellular, true, false, QStringLiteral("pdp_ip0")}}, SystemClockChanged{},
      DeviceWoke{}};
  EXPECT_EQ(seen, expected);
}

// A private bus stands in for the system bus; a connection owning logind's name sends its signal.
class LogindBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts a private dbus-daemon on a socket in the temporary directory. --print-address makes
    // it write its address as one line, which is read here. Each wait for that line is limited to
    // 10 s.
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    ASSERT_FALSE(daemon.isEmpty()) << "dbus-daemon is missing (./dev installs it)";
    ASSERT_TRUE(dir_.isValid());
    bus_.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                        QStringLiteral("--address=unix:path=") + dir_.filePath(QStringLiteral("bus")),
                        QStringLiteral("--print-address")});
    ASSERT_TRUE(bus_.waitForStarted());
    while (!bus_.canReadLine()) ASSERT_TRUE(bus_.waitForReadyRead(10000)) << bus_.readAllStandardError().toStdString();
    address_ = QString::fromUtf8(bus_.readLine()).trimmed();
  }
  void TearDown() override {
    // Named connections are dropped before the daemon is killed.
    for (const auto& name : names_) QDBusConnection::disconnectFromBus(name);
    bus_.kill();
    bus_.waitForFinished();
  }
  QDBusConnection connect(const QString& name) {
    // The name is recorded so that TearDown disconnects it.
    names_.append(name);
    return QDBusConnection::connectToBus(address_, name);
  }
  static void sendSleep(QDBusConnection& from, bool sleeping) {
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForSleep"));
    // PrepareForSleep carries one bool: true before sleeping, false on waking.
    signal << sleeping;
    ASSERT_TRUE(from.send(signal));
    // A call answered by the bus after the signal: the bus has routed the signal by then.
    ASSERT_TRUE(from.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus")).isValid());
  }

  QTemporaryDir dir_;
  QProcess bus_;
  QString address_;
  QStringList names_;
};

TEST_F(LogindBus, OnlyLogindsWakeSignalIsAWakeUp) {
  QDBusConnection logind = connect(QStringLiteral("logind"));
  QDBusConnection stranger = connect(QStringLiteral("stranger"));
  ASSERT_TRUE(logind.isConnected());
  ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));

  // Watches the private bus instead of the system bus.
  KernelSystemEventSource source(address_);
  EXPECT_TRUE(source.watchesClock());
  ASSERT_TRUE(source.watchesSleep());
  int wakes = 0;
  int clocks = 0;
  source.addObserver(Kind::wake, [&] { ++wakes; });
  source.addObserver(Kind::clockChanged, [&] { ++clocks; });

  // A stranger's waking signal, logind going to sleep, then logind waking. Only the last of these
  // may count as a wake-up.
  sendSleep(stranger, false);
  sendSleep(logind, true);
  sendSleep(logind, false);
  const QDeadlineTimer limit(10000);
  while (wakes == 0 && !limit.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  drainEvents();
  EXPECT_EQ(wakes, 1) << "going to sleep and a stranger's signal wake nothing";
  EXPECT_EQ(clocks, 0);
}

TEST(KernelSystemEvents, WithoutASystemBusTheClockIsStillWatched) {
  // The bus path does not exist, so sleep cannot be watched. The clock is watched without any bus.
  KernelSystemEventSource source(QStringLiteral("unix:path=/nonexistent/movaro-test-bus"));
  EXPECT_TRUE(source.watchesClock());
  EXPECT_FALSE(source.watchesSleep());
}

}  // namespace
}  // namespace movaro::runner
