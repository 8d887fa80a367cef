/*
 * Tests the connection service's heartbeat and status queries, the start time it takes for a
 * tunnel found up, foreground-driven traffic metering, platform events and recalibration,
 * acknowledgement, and teardown. It also tests HeartbeatGap on its own. Most tests use
 * ConnectionFixture's recorded snapshots and incidents, with virtual time moved by h.advance().
 */
#include "core/runtime/default_connection_service.h"

#include <gtest/gtest.h>

#include "connection_fixture.h"
#include "core/runtime/heartbeat_gap.h"
#include "core/runtime/traffic_meter.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test_support::ConnectionFixture;
using test_support::Started;

// The found-up cases measure their expected start times from this instant and expect it when
// nothing else is known, so it is taken as the harness's fake now.
const Instant kStart = Instant::fromMillisSinceEpoch(1735689600000);

using ConnectionServiceTest = ConnectionFixture;

TEST(HeartbeatGap, AMachineSleepShowsAsALargeGap) {
  struct Case {
    const char* name;
    std::chrono::microseconds wallStep;
    std::chrono::microseconds monotonicStep;
    std::chrono::microseconds gap;
  };
  const Case cases[] = {
      {"a regular beat", 1s, 1s, 1s},
      {"a stalled loop", 5s, 5s, 5s},
      {"asleep: wall moved, monotonic paused", 40s, 0s, 40s},
      {"clock set back", -30s, 1s, 1s},
  };
  // The first beat reports no gap. Every row's gap equals the larger of its wall and monotonic
  // steps, so a wall clock set back still shows the 1 s monotonic step.
  for (const Case& c : cases) {
    HeartbeatGap gap;
    EXPECT_EQ(gap.beat(kStart, 10s), 0s) << c.name;
    EXPECT_EQ(gap.beat(kStart + c.wallStep, 10s + c.monotonicStep), c.gap) << c.name;
  }
}

TEST_F(ConnectionServiceTest, TheHeartbeatPollsOnceASecondAndNeverOverlaps) {
  build();
  h.advance(3s);
  // One status query per virtual second.
  EXPECT_EQ(h.tunnel.callCount(text("queryStatus")), 3);

  // A slow answer keeps the next ticks from asking again; the tick is still a beat.
  h.tunnel.statusDelays = {2500ms};
  h.advance(3s);
  EXPECT_EQ(h.tunnel.callCount(text("queryStatus")), 4);
  h.advance(1s);
  EXPECT_EQ(h.tunnel.callCount(text("queryStatus")), 5);
}

TEST_F(ConnectionServiceTest, AnHourOfHeartbeatOnVirtualTime) {
  build();
  h.tunnel.goUp(text("Tokyo"));
  h.advance(1h);
  // 3600 queries in an hour, and still a single coming-up incident.
  EXPECT_EQ(h.tunnel.callCount(text("queryStatus")), 3600);
  EXPECT_EQ(cameUp(), 1);
  EXPECT_EQ(service().snapshot().phase, ConnectionLayerPhase::on);
}

TEST_F(ConnectionServiceTest, ATunnelFoundUpAtStartTakesTheStoredStartTime) {
  const Instant earlier = kStart - 2h;
  // A start time stored before the service existed is used when the tunnel is found up.
  h.store->setInt(text("movaro.connection.connectedSinceMs"), earlier.toMillisSinceEpoch());
  h.tunnel.goUp(text("Tokyo"));
  build();
  Started<void> refresh(service().refreshFromSystem());
  ASSERT_TRUE(refresh.done());
  const auto snapshot = service().snapshot();
  EXPECT_EQ(snapshot.phase, ConnectionLayerPhase::on);
  EXPECT_EQ(snapshot.connectedSince, earlier);
  EXPECT_EQ(snapshot.activeTag, text("Tokyo"));
  EXPECT_EQ(cameUp(), 1);
  EXPECT_TRUE(h.logged(text("tunnel up (system) on Tokyo")));
  EXPECT_TRUE(h.logged(text("incident: TunnelCameUpIncident()")));
  // The traffic series starts at that stored time with no samples yet.
  EXPECT_EQ(service().traffic(), (TrafficSeries{{}, earlier}));

  // A second connected report is no new coming up.
  h.advance(2s);
  EXPECT_EQ(cameUp(), 1);
}

TEST(ConnectionServiceFoundUp, TheStartTimeIsNeverInTheFuture) {
  const auto text = [](const char* utf8) { return QString::fromUtf8(utf8); };
  struct Case {
    const char* name;
    std::optional<Instant> platform;
    std::optional<Instant> stored;
    Instant expected;
  };
  // The platform's time wins unless it lies in the future, then the stored one; a stored time in
  // the future, or no time at all, falls back to now.
  const Case cases[] = {
      {"platform time first", kStart - 10min, kStart - 2h, kStart - 10min},
      {"platform time in the future", kStart + 1h, kStart - 2h, kStart - 2h},
      {"stored time in the future", std::nullopt, kStart + 1h, kStart},
      {"nothing known", std::nullopt, std::nullopt, kStart},
  };
  for (const Case& c : cases) {
    test_support::RuntimeHarness h;
    if (c.stored) h.store->setInt(text("movaro.connection.connectedSinceMs"), c.stored->toMillisSinceEpoch());
    h.tunnel.goUp(text("Tokyo"));
    h.tunnel.report.connectedSince = c.platform;
    auto& service = h.buildService();
    Started<void> refresh(service.refreshFromSystem());
    EXPECT_EQ(service.snapshot().connectedSince, c.expected) << c.name;
    // Whichever time is chosen is written back to the store.
    EXPECT_EQ(h.store->getInt(text("movaro.connection.connectedSinceMs")), c.expected.toMillisSinceEpoch()) << c.name;
  }
}

TEST_F(ConnectionServiceTest, ATunnelThatWentDownWhileAwayForgetsItsStartTime) {
  h.store->setInt(text("movaro.connection.connectedSinceMs"), (kStart - 1h).toMillisSinceEpoch());
  // The tunnel is already down when the service is built, as if it dropped while the app was away.
  h.tunnel.goDown(MovaroFailure(FailureCode::kernelFatal, text("配置无效")));
  build();
  h.advance(1s);
  EXPECT_FALSE(h.store->getInt(text("movaro.connection.connectedSinceMs")));
  EXPECT_TRUE(h.logged(text("tunnel went down while the app was away: kernelFatal")));
  // The leftover start time is cleared and logged, but no incident is published.
  EXPECT_TRUE(incidents.isEmpty());
  EXPECT_EQ(service().snapshot().phase, ConnectionLayerPhase::off);

  // Only the first report counts as leftovers.
  h.store->setInt(text("movaro.connection.connectedSinceMs"), (kStart - 1h).toMillisSinceEpoch());
  // A start time stored after that first report survives the next beat, since only the first
  // report is treated as leftovers.
  h.advance(1s);
  EXPECT_TRUE(h.store->getInt(text("movaro.connection.connectedSinceMs")));
}

TEST_F(ConnectionServiceTest, AnOlderAnswerArrivingAfterANewerOneIsIgnored) {
  build();
  h.tunnel.goUp(text("Tokyo"));
  // The heartbeat's query at 1 s answers "connected" only at 4 s.
  h.tunnel.statusDelays = {3s};
  h.advance(1s);  // the heartbeat asks; its "connected" comes back at 4 s
  h.advance(1s);
  // A hint queries at once although the heartbeat's query is still out.
  h.tunnel.goDown(std::nullopt, true);
  EXPECT_EQ(h.tunnel.callCount(text("queryStatus")), 2);
  EXPECT_EQ(service().snapshot().phase, ConnectionLayerPhase::off);
  h.advance(2s);
  // The older "connected" arriving at 4 s is ignored, so no coming-up incident appears.
  EXPECT_EQ(cameUp(), 0);
  EXPECT_EQ(service().snapshot().phase, ConnectionLayerPhase::off);
}

TEST_F(ConnectionServiceTest, AnAnswerAfterItsTimeOutChangesNothing) {
  build();
  h.tunnel.goUp(text("Tokyo"));
  h.tunnel.statusDelays = {12s};
  h.advance(1s);  // asked while up; the answer would come back at 13 s
  h.tunnel.goDown();
  // The query asked at 1 s times out at 11 s, and later beats keep querying.
  h.advance(10s);  // timed out at 11 s; the heartbeat goes on
  EXPECT_GE(h.tunnel.callCount(text("queryStatus")), 2);
  h.advance(3s);  // the late "connected" is dropped
  EXPECT_EQ(cameUp(), 0);
  EXPECT_EQ(service().snapshot().phase, ConnectionLayerPhase::off);
  EXPECT_FALSE(h.logged(text("tunnel up (system) on Tokyo")));
  // A time-out is not logged as a failure.
  for (const QString& line : h.messages()) EXPECT_FALSE(line.startsWith(text("queryStatus failed"))) << line.toStdString();
}

TEST_F(ConnectionServiceTest, AFailingStatusQueryIsLoggedAndChangesNothing) {
  build();
  h.tunnel.goUp(text("Tokyo"));
  h.advance(1s);
  // From here every status query fails.
  h.tunnel.statusError = text("channel closed");
  h.tunnel.goDown();
  h.advance(2s);
  // With no answer the phase stays on, though the tunnel went down.
  EXPECT_EQ(service().snapshot().phase, ConnectionLayerPhase::on);
  EXPECT_TRUE(h.logged(text("queryStatus failed: channel closed")));
}

TEST_F(ConnectionServiceTest, ForegroundDrivesTheTrafficMeterAndARefresh) {
  h.tunnel.onTrafficRate = [] { return TrafficSample{100, 200}; };
  h.tunnel.goUp(text("Tokyo"));
  build();
  QList<TrafficSeries> series;
  auto listening = service().trafficChanges([&](const TrafficSeries& s) { series.append(s); });
  h.advance(3s);
  // Samples start from the first beat, so 3 s gives 2.
  EXPECT_EQ(service().traffic().samples.size(), 2);  // following since the first beat

  service().setForeground(false);
  const int queries = h.tunnel.callCount(text("queryStatus"));
  const int rates = h.tunnel.callCount(text("trafficRate"));
  // In the background, traffic polling stops and no samples are added.
  h.advance(5s);
  EXPECT_EQ(h.tunnel.callCount(text("trafficRate")), rates);
  EXPECT_EQ(service().traffic().samples.size(), 2);

  service().setForeground(true);
  // Returning to the foreground queries at once: 5 background beats plus 1 refresh. The samples
  // are also cleared.
  EXPECT_EQ(h.tunnel.callCount(text("queryStatus")), (queries + 5 + 1));
  EXPECT_TRUE(service().traffic().samples.isEmpty());
  h.advance(1s);
  EXPECT_EQ(service().traffic().samples, (QList<TrafficSample>{TrafficSample{100, 200}}));
  EXPECT_FALSE(series.isEmpty());
}

TEST_F(ConnectionServiceTest, PlatformEventsAreLoggedAndAWakeRecalibratesWhileUp) {
  build();
  h.tunnel.emitEvent(NetworkChanged{NetworkSnapshot{NetworkKind::wifi, true}});
  h.tunnel.emitEvent(NetworkChanged{NetworkSnapshot{NetworkKind::ethernet, false}});
  h.tunnel.emitEvent(SystemClockChanged{});
  // Before the tunnel is up, even a clock change triggers no NTP probe.
  EXPECT_EQ(h.tunnel.callCount(text("ntpProbe")), 0);

  h.tunnel.goUp(text("Tokyo"));
  h.advance(1s);
  // A wake while the tunnel is up recalibrates, taking the fixture's 1.5 s answer as a 1500 ms
  // offset.
  h.tunnel.emitEvent(DeviceWoke{});
  h.advance(0s);
  EXPECT_EQ(h.tunnel.callCount(text("ntpProbe")), 1);
  EXPECT_EQ(h.calibrator->offsetMs(), 1500);
  const QStringList lines = h.messages();
  for (const char* expected : {"network: wifi (expensive)", "network: ethernet", "system clock changed", "device woke"}) {
    EXPECT_TRUE(lines.contains(text(expected))) << expected;
  }
}

TEST_F(ConnectionServiceTest, AStormOfClockChangesRecalibratesOnceAtOnceAndOnceAfterItSettles) {
  build();
  h.tunnel.goUp(text("Tokyo"));
  h.advance(1s);
  // 100 clock changes, 100 ms apart, over 10 s.
  for (int i = 0; i < 100; ++i) {
    h.tunnel.emitEvent(SystemClockChanged{});
    h.advance(100ms);
  }
  // The burst probes once, at its start.
  EXPECT_EQ(h.tunnel.callCount(text("ntpProbe")), 1);
  h.advance(1min);
  // One more probe follows after the burst settles.
  EXPECT_EQ(h.tunnel.callCount(text("ntpProbe")), 2);
}

TEST_F(ConnectionServiceTest, AcknowledgingClearsTheFailureAndTheStoredNote) {
  // The note is stored before the service exists, so the service loads it at build.
  h.store->setString(text("movaro.connection.lastDisconnectNote"), text("上次连接被系统断开，这期间流量没有走代理。"));
  build();
  EXPECT_EQ(service().snapshot().note, text("上次连接被系统断开，这期间流量没有走代理。"));
  service().acknowledgeFailure();
  EXPECT_FALSE(service().snapshot().note);
  EXPECT_FALSE(h.store->getString(text("movaro.connection.lastDisconnectNote")));
  // Acknowledging publishes one snapshot; the second call changes nothing and publishes nothing.
  ASSERT_EQ(snapshots.size(), 1);
  service().acknowledgeFailure();
  EXPECT_EQ(snapshots.size(), 1);
}

TEST_F(ConnectionServiceTest, DestroyingTheServiceStopsItsTimersAndListeners) {
  h.tunnel.onTrafficRate = [] { return TrafficSample{1, 1}; };
  h.tunnel.goUp(text("Tokyo"));
  build();
  h.advance(2s);
  ASSERT_EQ(h.tunnel.eventListenerCount(), 1);
  // Work in flight: a slow status answer and a held configuration.
  h.tunnel.statusDelays = {5s};
  h.advance(1s);
  // The reset comes while a slow status answer is still out.
  h.service.reset();
  EXPECT_EQ(h.tunnel.eventListenerCount(), 0);
  const int queries = h.tunnel.callCount(text("queryStatus"));
  const int rates = h.tunnel.callCount(text("trafficRate"));
  // After the reset, neither a hint nor an hour of virtual time triggers a query or a traffic
  // poll.
  h.tunnel.emitEvent(TunnelStateHint{});
  h.advance(1h);
  EXPECT_EQ(h.tunnel.callCount(text("queryStatus")), queries);
  EXPECT_EQ(h.tunnel.callCount(text("trafficRate")), rates);
}

}  // namespace
}  // namespace movaro
