/*
 * Checks the fake through the TunnelPlatform interface. The tests cover neutral default answers
 * with ordered call recording, scripted exceptions reaching the awaiting caller, the pause hook
 * holding an answer on virtual time, and event delivery that stops once a listener's Registration
 * is destroyed.
 */
#include "fake_tunnel_platform.h"

#include <gtest/gtest.h>

#include "core/async/fake_scheduler.h"
#include "support/run_until_done.h"

namespace movaro {
namespace {

using test_support::FakeTunnelPlatform;
using test_support::runUntilDone;

TEST(FakeTunnelPlatform, NeutralAnswersThroughTheContract) {
  FakeTunnelPlatform fake;
  // Calling through the base reference exercises the overrides and the base's default byte limit
  // for kernelLog.
  TunnelPlatform& platform = fake;
  int askedBytes = 0;
  fake.onKernelLog = [&](int maxBytes) {
    askedBytes = maxBytes;
    return QString();
  };
  EXPECT_EQ(runUntilDone(platform.kernelLog()), QString());
  // This is the limit that reaches the handler when kernelLog is called without an argument.
  EXPECT_EQ(askedBytes, 65536);
  EXPECT_EQ(runUntilDone(platform.currentNetwork()), NetworkSnapshot{});
  EXPECT_EQ(runUntilDone(platform.preflight(TunnelMethod::tun)), TunnelPreflight{});
  const auto progress = runUntilDone(platform.pollPreconnectUrlTest());
  EXPECT_TRUE(progress.done);
  EXPECT_TRUE(progress.results.isEmpty());
  EXPECT_TRUE(runUntilDone(platform.stop(StopReason::user)));
  EXPECT_EQ(fake.stopReasons, QList<StopReason>{StopReason::user});
  // One entry per operation, in call order.
  EXPECT_EQ(fake.calls, (QStringList{"kernelLog", "currentNetwork", "preflight", "pollPreconnectUrlTest", "stop"}));
}

TEST(FakeTunnelPlatform, ScriptedFailuresReachTheCaller) {
  FakeTunnelPlatform fake;
  fake.onStart = [](const TunnelStartRequest&) {
    throw MovaroFailure(FailureCode::helperNoAnswer, QString(), QStringLiteral("PlatformException(helper_no_answer): x"));
  };
  fake.onParseSubscription = [](const QString&) -> KernelParseAnswer {
    throw KernelCallException(QStringLiteral("内核调用失败：60 秒没有解析完，已停止"));
  };
  TunnelPlatform& platform = fake;
  // Built once so that the copy the fake stores can be compared with it afterwards.
  const TunnelStartRequest request{QStringLiteral("{}"), StartReason::autoReconnect, TunnelMethod::tun, 12};
  try {
    runUntilDone(platform.start(request));
    ADD_FAILURE() << "start did not fail";
  } catch (const MovaroFailure& failure) {
    EXPECT_EQ(failure.code(), FailureCode::helperNoAnswer);
  }
  // Recorded even though onStart threw, because the fake stores the request before calling the
  // handler.
  EXPECT_EQ(fake.startRequests, QList<TunnelStartRequest>{request});
  EXPECT_THROW(runUntilDone(platform.parseSubscription(QStringLiteral("ss://x"))), KernelCallException);
}

TEST(FakeTunnelPlatform, PauseHoldsAnswersOnVirtualTime) {
  FakeScheduler scheduler;
  FakeTunnelPlatform fake;
  fake.pause = [&scheduler](QString operation) -> QCoro::Task<> {
    // Only queryStatus is delayed; every other operation passes the pause at once.
    if (operation == QStringLiteral("queryStatus")) co_await scheduler.delay(std::chrono::seconds(3));
  };
  fake.onQueryStatus = [] {
    TunnelStatusReport report;
    report.state = TunnelState::connected;
    report.activeTag = QStringLiteral("hk");
    return std::optional<TunnelStatusReport>(report);
  };
  const auto before = scheduler.monotonicMicros();
  // Giving runUntilDone the scheduler lets virtual time advance until the task ends, so the
  // 3-second delay costs no real waiting.
  const auto report = runUntilDone(static_cast<TunnelPlatform&>(fake).queryStatus(), scheduler);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->state, TunnelState::connected);
  // 3 s is 3,000,000 µs on the scheduler's monotonic clock, so the answer waited exactly the
  // length of the pause.
  EXPECT_EQ(scheduler.monotonicMicros() - before, 3000000);
}

TEST(FakeTunnelPlatform, EventsReachListenersUntilTheyLeave) {
  FakeTunnelPlatform fake;
  QList<PlatformEvent> seen;
  {
    // The Registration lives only inside this block.
    Registration registration = fake.events([&](const PlatformEvent& event) { seen.append(event); });
    fake.emitEvent(DeviceWoke{});
    fake.emitEvent(NetworkChanged{NetworkSnapshot{NetworkKind::wifi, false, false, QStringLiteral("en0")}});
    EXPECT_EQ(fake.eventListenerCount(), 1);
  }
  // Emitted after the registration left scope, so it must not reach seen.
  fake.emitEvent(TunnelStateHint{});
  ASSERT_EQ(seen.size(), 2);
  EXPECT_EQ(seen[0], PlatformEvent(DeviceWoke{}));
  EXPECT_EQ(std::get<NetworkChanged>(seen[1]).network.iface, QStringLiteral("en0"));
  EXPECT_EQ(fake.eventListenerCount(), 0);
}

}  // namespace
}  // namespace movaro
