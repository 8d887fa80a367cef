// The network watch over the kernel's links in a namespace of its own: a link going down reaches
// App as one "network" event on bridge/events, and losing the last default route makes the path
// unsatisfied. The quiet period runs on virtual time.
#include <filesystem>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "NetRig.h"
#include "NetworkWatch.h"
#include "SystemEvents.h"
#include "channels/event_channel.h"
#include "channels/messenger_pair.h"
#include "core/async/fake_scheduler.h"

namespace movaro::runner {
namespace {

using channels::Value;
using nlohmann::ordered_json;
using testing::NetRig;

void drain() {
  for (int i = 0; i < 20; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// Runs the event loop until `done` holds; kernel notices arrive on the monitor's thread.
template <typename Condition>
bool waitFor(Condition done) {
  const QDeadlineTimer limit(20000);
  while (!done()) {
    if (limit.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

TEST(NetworkWatchRig, ALinkGoingDownGivesOneNetworkEvent) {
  if (const auto reason = NetRig::unavailableReason()) GTEST_FAIL() << *reason;
  NetRig rig({});
  QTemporaryDir macsim;
  ASSERT_TRUE(macsim.isValid());
  {
    // en0 is a metered wired network; the tunnel's link is of type other.
    QFile file(macsim.filePath("network.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const ordered_json services = ordered_json::array(
        {{{"name", "Ethernet"}, {"device", "en0"}, {"hardware", "ethernet"}, {"expensive", true}},
         {{"name", "Tunnel"}, {"device", "utun4"}, {"hardware", "other"}}});
    file.write(QByteArray::fromStdString(ordered_json{{"services", services}}.dump()));
  }

  FakeScheduler scheduler;
  channels::MessengerPair pair;
  ObserverList source;
  NetworkWatch watch(scheduler,
                     std::make_unique<KernelPathMonitor>(std::filesystem::path(macsim.path().toStdString())));
  SystemEvents events(watch, source);
  // The monitor's socket and thread belong to the namespace of the thread that starts it.
  NetRig::inNamespace(rig.client(), [&] { events.install(pair.native()); }).join();

  const ordered_json up{{"kind", "ethernet"}, {"expensive", true}, {"constrained", false}, {"iface", "en0"}};
  ASSERT_TRUE(waitFor([&] { return watch.snapshot() == up; })) << watch.snapshot().dump();
  drain();
  scheduler.advance(std::chrono::seconds(1));

  std::vector<Value> received;
  channels::EventCallbacks callbacks;
  callbacks.onEvent = [&](const Value& event) { received.push_back(event); };
  channels::EventSubscription subscription =
      channels::EventChannel(pair.app(), "bridge/events").listen(std::move(callbacks));
  drain();
  EXPECT_TRUE(received.empty());

  NetRig::ip({"-n", rig.client(), "link", "set", "en0", "down"});
  // The tunnel's default route still carries traffic: satisfied, of type other, not metered.
  const ordered_json down{{"kind", "other"}, {"expensive", false}, {"constrained", false}, {"iface", ""}};
  ASSERT_TRUE(waitFor([&] { return watch.snapshot() == down; })) << watch.snapshot().dump();
  drain();
  scheduler.advance(std::chrono::milliseconds(599));
  drain();
  EXPECT_TRUE(received.empty()) << "within the quiet period";
  scheduler.advance(std::chrono::milliseconds(1));
  drain();
  const Value expected{{"type", "network"}, {"kind", "other"}, {"expensive", false}, {"constrained", false}, {"iface", ""}};
  ASSERT_EQ(received, std::vector<Value>{expected});

  // Later notices of the same change (routes and addresses leaving with the link) send nothing.
  waitFor([deadline = QDeadlineTimer(300)] { return deadline.hasExpired(); });
  drain();
  scheduler.advance(std::chrono::seconds(1));
  drain();
  EXPECT_EQ(received.size(), 1u);

  // Without a default route the remaining link carries nothing off the machine.
  NetRig::ip({"-n", rig.client(), "route", "del", "default", "dev", "utun4"});
  NetRig::ip({"-n", rig.client(), "-6", "route", "del", "default", "dev", "utun4"});
  const ordered_json none{{"kind", "none"}, {"expensive", false}, {"constrained", false}, {"iface", ""}};
  ASSERT_TRUE(waitFor([&] { return watch.snapshot() == none; })) << watch.snapshot().dump();
  drain();
  scheduler.advance(std::chrono::milliseconds(600));
  drain();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1]["kind"], "none");
}

}  // namespace
}  // namespace movaro::runner
