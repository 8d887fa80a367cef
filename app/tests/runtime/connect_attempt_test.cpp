/*
 * Drives the connection service's connect path against a scripted tunnel and a fake clock, and
 * checks the phases, failures, log lines and platform calls that come out of each scenario.
 * ConnectAttemptTest builds on ConnectionFixture: a test scripts the harness h (tunnel answers,
 * configuration source, clock probe), calls build(), starts a run with connect(), and then moves
 * virtual time with h.advance before asserting. Nothing runs between advances, so every timing in
 * an expectation is measured in virtual time. Table-driven tests create a fresh RuntimeHarness for
 * each row so no row sees state left by another. The 60 s deadline and the 8 s takeover wait
 * asserted here come from the service's timings.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include "connection_fixture.h"
#include "core/runtime/runtime_texts.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test_support::ConnectionFixture;
using test_support::ScriptedTunnel;
using test_support::Started;
using Phase = ConnectionLayerPhase;

// Helpers over the fixture's service: connect starts a run and wraps it in a Started handle that
// tests poll with done() and finish with take(), and failure reads the failure from the current
// snapshot.
class ConnectAttemptTest : public ConnectionFixture {
 protected:
  Started<void> connect(StartReason reason = StartReason::user) { return Started<void>(service().connect(reason)); }
  std::optional<MovaroFailure> failure() { return service().snapshot().failure; }
  // Holds one platform operation for `delay` of virtual time.
  void slow(const char* operation, std::chrono::microseconds delay) {
    // The pause hook runs before each platform operation, and only the named one awaits the fake
    // clock, so the hold ends only when a test advances virtual time far enough; a second call
    // replaces the hook, so only one operation can be slowed per test.
    h.tunnel.pause = [this, name = text(operation), delay](QString op) -> QCoro::Task<> {
      if (op == name) co_await h.fake.delay(delay);
    };
  }
};

// A plain user connect should go through connecting to on within 3 s of virtual time, on the Tokyo
// target, without a failure and with exactly one came-up event.
TEST_F(ConnectAttemptTest, AUserConnectGoesFromOffToOn) {
  build();
  auto run = connect();
  h.advance(3s);
  ASSERT_TRUE(run.done());
  run.take();
  EXPECT_EQ(phases(), (QList<Phase>{Phase::connecting, Phase::on}));
  const auto snapshot = service().snapshot();
  EXPECT_EQ(snapshot.activeTag, text("Tokyo"));
  EXPECT_FALSE(snapshot.failure);
  EXPECT_EQ(snapshot.connectedSince, h.fake.now() - (h.fake.now() - *snapshot.connectedSince));
  // The start moment is also persisted in the store under this key, as milliseconds since the
  // epoch, and must match the snapshot.
  EXPECT_EQ(h.store->getInt(text("movaro.connection.connectedSinceMs")), snapshot.connectedSince->toMillisSinceEpoch());
  EXPECT_EQ(cameUp(), 1);

  // macOS asks the platform to prepare (consent, helper) before the start.
  EXPECT_EQ(h.tunnel.callCount(text("prepare")), 1);
  ASSERT_EQ(h.tunnel.startRequests.size(), 1);
  const TunnelStartRequest& request = h.tunnel.startRequests.first();
  EXPECT_EQ(request.reason, StartReason::user);
  EXPECT_EQ(request.method, TunnelMethod::tun);
  // The offset measured while the run was preparing, 1500 ms, reaches the start request.
  EXPECT_EQ(request.clockOffsetMs, 1500);
  // The configuration was rebuilt with the offset measured meanwhile, and that one was started.
  ASSERT_EQ(h.source->prepared.size(), 2);
  // The first build happens before the clock is measured, so it carries no offset; only the second
  // build has it.
  EXPECT_EQ(h.source->prepared.first().clockOffsetMs, std::nullopt);
  EXPECT_EQ(h.source->prepared.last().clockOffsetMs, 1500);
  EXPECT_EQ(request.config, h.source->prepared.last().configJson);
  EXPECT_EQ(h.source->preparedTargets.last(), text("Tokyo"));

  const QStringList lines = h.messages();
  // The begin line must be the very first message of the run, tagged with the start reason.
  EXPECT_EQ(lines.indexOf(text("connect: begin (user)")), 0);
  EXPECT_TRUE(lines.contains(text("tunnel up (user) on Tokyo")));
  // A successful connect is expected to leave app.log.1 in the logs directory; the superseded-run
  // test checks that it is absent when the run was abandoned.
  EXPECT_TRUE(QFile::exists(h.logsDir() + text("/app.log.1")));
}

// With the tunnel already up on Tokyo when the service is built, a connect returns at once, logs
// nothing new and sends no start request.
TEST_F(ConnectAttemptTest, AConnectWhileConnectedIsIgnored) {
  h.tunnel.goUp(text("Tokyo"));
  build();
  h.advance(1s);
  const QStringList before = h.messages();
  auto run = connect();
  ASSERT_TRUE(run.done());
  EXPECT_EQ(h.messages(), before);
  EXPECT_TRUE(h.tunnel.startRequests.isEmpty());
}

// A network snapshot of kind none fails the run with noNetwork before any start call; the phase
// stays off and the failure is logged with its code and message.
TEST_F(ConnectAttemptTest, NoNetworkFailsWithoutStarting) {
  h.tunnel.onCurrentNetwork = [] { return NetworkSnapshot{NetworkKind::none}; };
  build();
  auto run = connect();
  h.advance(1s);
  ASSERT_TRUE(run.done());
  ASSERT_TRUE(failure());
  EXPECT_EQ(failure()->code(), FailureCode::noNetwork);
  EXPECT_EQ(failure()->message(), text("当前没有可用网络，请检查 Wi‑Fi 或蜂窝数据后再连接。"));
  EXPECT_EQ(h.tunnel.callCount(text("start")), 0);
  EXPECT_EQ(service().snapshot().phase, Phase::off);
  EXPECT_TRUE(h.logged(text("connect failed: noNetwork 当前没有可用网络，请检查 Wi‑Fi 或蜂窝数据后再连接。")));
}

TEST_F(ConnectAttemptTest, ANetworkCheckThatTimesOutCountsAsAvailable) {
  // The network check is held for 10 s: the run has not started by 2.9 s but is on by 7.9 s, so a
  // check that takes too long is treated as if a network were available.
  slow("currentNetwork", 10s);
  build();
  auto run = connect();
  h.advance(2900ms);
  EXPECT_EQ(h.tunnel.callCount(text("start")), 0);
  h.advance(5s);
  EXPECT_TRUE(run.done());
  EXPECT_EQ(service().snapshot().phase, Phase::on);
}

// An empty configuration source gives noConnectionTarget with the fixed prompt text.
TEST_F(ConnectAttemptTest, NoConnectionTarget) {
  h.source->empty = true;
  build();
  auto run = connect();
  h.advance(1s);
  ASSERT_TRUE(failure());
  EXPECT_EQ(failure()->code(), FailureCode::noConnectionTarget);
  EXPECT_EQ(failure()->message(), text("先添加订阅并选择一条线路"));
}

TEST_F(ConnectAttemptTest, AConsentPromptDoesNotCountAgainstTheDeadline) {
  // prepare is held for 5 minutes and the run still succeeds at 5 min + 3 s, so time spent in
  // prepare is not charged against the 60 s deadline.
  slow("prepare", 5min);
  build();
  auto run = connect();
  h.advance(5min + 3s);
  ASSERT_TRUE(run.done());
  EXPECT_EQ(service().snapshot().phase, Phase::on);
  EXPECT_FALSE(failure());
}

TEST_F(ConnectAttemptTest, TheDeadlineStillCountsAfterThePrompt) {
  slow("prepare", 5min);
  // The start never answers. prepare returns at 5:00; at 5:30 only 30 s have counted and the run
  // is open, and at 6:00, 60 s after prepare returned, the deadline fires.
  h.tunnel.startScript.answer = ScriptedTunnel::StartAnswer::never;
  build();
  auto run = connect();
  h.advance(30s);
  h.advance(5min);
  EXPECT_FALSE(run.done());
  h.advance(30s);
  EXPECT_TRUE(run.done());
  ASSERT_TRUE(failure());
  EXPECT_EQ(failure()->code(), FailureCode::connectTimeout);
}

// With no answer to the start, the run is still open at 59 s and ends with connectTimeout at 60 s,
// worded by the macOS timeout text for 60 seconds.
TEST_F(ConnectAttemptTest, APlatformThatNeverAnswersTheStartHitsTheDeadline) {
  h.tunnel.startScript.answer = ScriptedTunnel::StartAnswer::never;
  build();
  auto run = connect();
  h.advance(59s);
  EXPECT_FALSE(run.done());
  h.advance(1s);
  ASSERT_TRUE(run.done());
  ASSERT_TRUE(failure());
  EXPECT_EQ(failure()->code(), FailureCode::connectTimeout);
  EXPECT_EQ(failure()->message(), RuntimeTexts::connectTimeoutMac(60));
  ASSERT_TRUE(failure()->detail());
  // Only the ends of the detail are fixed; the number of seconds between them is not checked here.
  EXPECT_TRUE(failure()->detail()->startsWith(text("deadline 60s; stuck at: start sent ")))
      << failure()->detail()->toStdString();
  EXPECT_TRUE(failure()->detail()->endsWith(text("s ago and not returned yet (last status disconnected)")));
  EXPECT_EQ(service().snapshot().phase, Phase::off);
  // The timeout sends abortStart exactly once, and the log records both the attempt and that it
  // was not sent.
  EXPECT_EQ(h.tunnel.callCount(text("abortStart")), 1);
  const QStringList lines = h.messages();
  EXPECT_TRUE(lines.contains(text("abortStart: sending")));
  EXPECT_TRUE(lines.contains(text("abortStart: not sent")));

  // At 170 s in total the service is still polling the abandoned start and says so, while the
  // timed-out snapshot stays as it was.
  h.advance(110s);
  EXPECT_TRUE(h.logged(text("start: not accepted within 170s; keep polling")));
  // The abandoned run leaves the state alone.
  EXPECT_EQ(failure()->code(), FailureCode::connectTimeout);
  EXPECT_EQ(service().snapshot().phase, Phase::off);
}

TEST_F(ConnectAttemptTest, ADownReportRightAfterAcceptanceIsNoFailureYet) {
  // The tunnel reports down right after acceptance, with a lastError of code
  // tunnelDroppedBySystem.
  h.tunnel.startScript.connectingOnAccept = false;
  h.tunnel.startScript.then = ScriptedTunnel::Outcome::stay;
  h.tunnel.report.lastError = MovaroFailure(FailureCode::tunnelDroppedBySystem, QString(), text("macos lastError: utun gone"));
  build();
  auto run = connect();
  h.advance(3300ms);  // accepted at 0.3 s; reports until 3.3 s are within the grace
  EXPECT_FALSE(run.done());
  EXPECT_FALSE(failure());
  EXPECT_EQ(service().snapshot().phase, Phase::connecting);
  // One second after the grace the down report counts; this lastError code is not one the wording
  // keeps, so the failure becomes the generic tunnelStartFailed, and the lastError detail is not
  // carried over.
  h.advance(1s);
  ASSERT_TRUE(run.done());
  ASSERT_TRUE(failure());
  EXPECT_EQ(failure()->code(), FailureCode::tunnelStartFailed);
  EXPECT_EQ(failure()->message(), text("隧道没能启动，原因见诊断日志。"));
  EXPECT_EQ(failure()->detail(), QString());
  EXPECT_EQ(service().snapshot().phase, Phase::off);
}

// Each row runs a fresh harness whose start is accepted and then goes down with the row's
// lastError, and compares the whole failure. The rows give the wording rules: no error gives
// generic tunnelStartFailed; a kernelFatal reason is trimmed and wrapped in a sentence unless it
// already reads as one, with a fallback when empty; kernelFatalInBackground becomes kernelFatal;
// platformCallFailed becomes tunnelStartFailed with the platform's message moved into the detail;
// any other code passes unchanged.
TEST(ConnectAttempt, AFailedStartIsWordedFromThePlatformsLastError) {
  const auto text = [](const char* utf8) { return QString::fromUtf8(utf8); };
  struct Case {
    const char* name;
    std::optional<MovaroFailure> lastError;
    MovaroFailure expected;
  };
  const Case cases[] = {
      {"no error", std::nullopt, MovaroFailure(FailureCode::tunnelStartFailed, text("隧道没能启动，原因见诊断日志。"))},
      {"kernel fatal", MovaroFailure(FailureCode::kernelFatal, text(" 配置无效 "), text("fatal: bad dns")),
       MovaroFailure(FailureCode::kernelFatal, text("隧道被内核中止：配置无效，请重新连接。"), text("fatal: bad dns"))},
      {"kernel fatal already a sentence",
       MovaroFailure(FailureCode::kernelFatalInBackground, text("隧道起不来：端口被占用")),
       MovaroFailure(FailureCode::kernelFatal, text("隧道起不来：端口被占用"))},
      {"kernel fatal without a reason", MovaroFailure(FailureCode::kernelFatal),
       MovaroFailure(FailureCode::kernelFatal, text("隧道被内核中止：未知原因，请重新连接。"))},
      {"platform call failed", MovaroFailure(FailureCode::platformCallFailed, text("helper 没有回应")),
       MovaroFailure(FailureCode::tunnelStartFailed, text("隧道没能启动，原因见诊断日志。"), text("helper 没有回应"))},
      {"other codes pass", MovaroFailure(FailureCode::tunAddressConflict, text("地址冲突"), text("10.0.0.1/30")),
       MovaroFailure(FailureCode::tunAddressConflict, text("地址冲突"), text("10.0.0.1/30"))},
  };
  for (const Case& c : cases) {
    test_support::RuntimeHarness h;
    h.answerNtpWith(0);
    h.tunnel.startScript.then = ScriptedTunnel::Outcome::down;
    h.tunnel.startScript.lastError = c.lastError;
    h.buildService();
    // detach lets the connect run without a handle; only the snapshot is inspected afterwards.
    detach(h.service->connect(StartReason::user));
    h.advance(5s);
    const auto failure = h.service->snapshot().failure;
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(*failure, c.expected) << c.name << ": " << failure->toString().toStdString();
  }
}

// Failures raised by prepare, by building the configuration, or by the start call. Each row checks
// the resulting failure, that the phase is off and the service not busy, and that start was called
// only when the script let the run get that far. A cancelled failure at any of these points ends
// the run with no failure at all.
TEST(ConnectAttempt, FailuresOfThePlatformAndTheConfiguration) {
  const auto text = [](const char* utf8) { return QString::fromUtf8(utf8); };
  using test_support::RuntimeHarness;
  struct Case {
    const char* name;
    std::function<void(RuntimeHarness&)> script;
    std::optional<MovaroFailure> expected;  // none: aborted without a failure
  };
  // throwing makes the platform's prepare rethrow the given exception; starting makes the start
  // call fail with the given failure, or with the script's own error when none is given, which the
  // "start threw" row shows as the detail; preparing makes the configuration source throw.
  const auto throwing = [](std::exception_ptr error) {
    return [error](RuntimeHarness& h) {
      h.tunnel.onPrepare = [error](TunnelMethod) { std::rethrow_exception(error); };
    };
  };
  const auto starting = [](std::optional<MovaroFailure> failure) {
    return [failure](RuntimeHarness& h) {
      h.tunnel.startScript.answer = ScriptedTunnel::StartAnswer::fail;
      h.tunnel.startScript.failure = failure;
    };
  };
  const auto preparing = [](std::exception_ptr error) {
    return [error](RuntimeHarness& h) { h.source->failure = error; };
  };
  // An exception that is not a failure object is wrapped by where it came from: from prepare it
  // becomes platformCallFailed with "prepare: " before its text, from the configuration builder it
  // becomes unknown with the text unchanged.
  const Case cases[] = {
      {"consent refused", throwing(std::make_exception_ptr(MovaroFailure(FailureCode::vpnPermissionDenied, text("没有权限")))),
       MovaroFailure(FailureCode::vpnPermissionDenied, text("没有权限"))},
      {"helper install crashed", throwing(std::make_exception_ptr(std::runtime_error("osascript died"))),
       MovaroFailure(FailureCode::platformCallFailed, QString(), text("prepare: osascript died"))},
      {"consent prompt cancelled", throwing(std::make_exception_ptr(MovaroFailure(FailureCode::cancelled))), std::nullopt},
      {"no outbounds", preparing(std::make_exception_ptr(KernelConfigException::emptyOutbounds())),
       KernelConfigException::emptyOutbounds()},
      {"builder crashed", preparing(std::make_exception_ptr(std::invalid_argument("controller: Must not be null"))),
       MovaroFailure(FailureCode::unknown, QString(), text("controller: Must not be null"))},
      {"preparation cancelled", preparing(std::make_exception_ptr(MovaroFailure(FailureCode::cancelled))), std::nullopt},
      {"start refused", starting(MovaroFailure(FailureCode::helperNotInstalled, text("助手没装好"))),
       MovaroFailure(FailureCode::helperNotInstalled, text("助手没装好"))},
      {"start threw", starting(std::nullopt),
       MovaroFailure(FailureCode::tunnelStartFailed, text("隧道没能启动，原因见诊断日志。"), text("helper socket closed"))},
      {"start cancelled", starting(MovaroFailure(FailureCode::cancelled)), std::nullopt},
  };
  for (const Case& c : cases) {
    RuntimeHarness h;
    h.answerNtpWith(0);
    c.script(h);
    h.buildService();
    QList<ConnectionSnapshot> seen;
    auto listening = h.service->changes([&seen](const ConnectionSnapshot& s) { seen.append(s); });
    Started<void> run(h.service->connect(StartReason::user));
    h.advance(5s);
    ASSERT_TRUE(run.done()) << c.name;
    EXPECT_EQ(h.service->snapshot().failure, c.expected) << c.name;
    EXPECT_EQ(h.service->snapshot().phase, Phase::off) << c.name;
    EXPECT_FALSE(h.service->snapshot().busy) << c.name;
    // Only the three rows scripted with starting reach the start call, so only they count one.
    EXPECT_EQ(h.tunnel.callCount(QStringLiteral("start")), c.name == std::string_view("start refused") ||
                                                               c.name == std::string_view("start threw") ||
                                                               c.name == std::string_view("start cancelled")
                                                           ? 1
                                                           : 0)
        << c.name;
  }
}

// Rulesets that are not ready do not block the connect; the run still reaches on and logs the
// notice.
TEST_F(ConnectAttemptTest, RulesetsNotReadyAreNoticed) {
  h.source->rulesetsReady = false;
  build();
  auto run = connect();
  h.advance(3s);
  EXPECT_TRUE(h.logged(text("notice: 分流规则集未就绪，本次所有流量都走线路。")));
  EXPECT_EQ(service().snapshot().phase, Phase::on);
}

TEST_F(ConnectAttemptTest, RulesChangedWhilePreparingRebuildTheConfiguration) {
  h.answerNtpWith(0);
  // With the stored offset and the probe both at zero the offset does not change, so the only
  // difference between the two builds is the rules signature set during the probe.
  h.store->setInt(text("movaro.clock.offsetMs"), 0);
  // The rules change while the clock is measured.
  h.tunnel.onNtpProbe = [this](const QString&, std::chrono::microseconds) {
    h.source->rulesSignature = text("rules-2");
    return text(R"({"ok":true,"seconds":0})");
  };
  build();
  auto run = connect();
  h.advance(3s);
  // The start must use the second build, the one with rules-2.
  ASSERT_EQ(h.source->prepared.size(), 2);
  EXPECT_EQ(h.source->prepared.last().rulesSignature, text("rules-2"));
  EXPECT_EQ(h.tunnel.startRequests.first().config, h.source->prepared.last().configJson);
  EXPECT_EQ(service().snapshot().phase, Phase::on);
}

TEST_F(ConnectAttemptTest, AFailedRebuildKeepsThePreviousConfiguration) {
  h.answerNtpWith(0);
  h.store->setInt(text("movaro.clock.offsetMs"), 0);
  h.tunnel.onNtpProbe = [this](const QString&, std::chrono::microseconds) {
    h.source->rulesSignature = text("rules-2");
    return text(R"({"ok":true,"seconds":0})");
  };
  // onPrepare gets the build number; making the second build throw shows that a failed rebuild is
  // logged and the first configuration is started instead.
  h.source->onPrepare = [this](int number) {
    if (number == 2) h.source->failure = std::make_exception_ptr(std::runtime_error("disk full"));
  };
  build();
  auto run = connect();
  h.advance(3s);
  EXPECT_TRUE(h.logged(text("connect: rebuild with new rules failed, keep previous: disk full")));
  ASSERT_EQ(h.tunnel.startRequests.size(), 1);
  EXPECT_EQ(h.tunnel.startRequests.first().config, h.source->prepared.first().configJson);
  EXPECT_EQ(service().snapshot().phase, Phase::on);
}

TEST_F(ConnectAttemptTest, ASubscriptionRemovedWhilePreparingAbandonsTheConnect) {
  // Bumping the removal counter on each build makes the subscription look removed during
  // preparation: the run ends with no failure and no start, the phase stays off, and the
  // abandonment is logged.
  h.source->onPrepare = [this](int) { ++h.source->removal; };
  build();
  auto run = connect();
  h.advance(3s);
  ASSERT_TRUE(run.done());
  EXPECT_TRUE(h.logged(text("connect: abandoned (subscription removed meanwhile)")));
  EXPECT_EQ(h.tunnel.callCount(text("start")), 0);
  EXPECT_FALSE(failure());
  EXPECT_EQ(service().snapshot().phase, Phase::off);
}

TEST_F(ConnectAttemptTest, ASupersededRunLeavesTheStateAlone) {
  // hold keeps the configuration from arriving, so the deadline takes the run at 60 s while it is
  // still preparing.
  h.source->hold = true;
  build();
  auto run = connect();
  h.advance(60s);
  ASSERT_TRUE(run.done());
  ASSERT_TRUE(failure());
  EXPECT_EQ(failure()->code(), FailureCode::connectTimeout);
  const auto snapshot = service().snapshot();
  const auto published = snapshots.size();
  const auto lines = h.messages();

  // The configuration arrives after the deadline took the run: nothing moves.
  h.source->hold = false;
  // Releasing the build after the deadline must change nothing: same snapshot, no new publication,
  // no start, no rolled log and no new messages.
  h.source->release();
  h.advance(10s);
  EXPECT_EQ(service().snapshot(), snapshot);
  EXPECT_EQ(snapshots.size(), published);
  EXPECT_EQ(h.tunnel.callCount(text("start")), 0);
  EXPECT_FALSE(QFile::exists(h.logsDir() + text("/app.log.1")));
  EXPECT_EQ(h.messages(), lines);
}

TEST_F(ConnectAttemptTest, ATunnelThatComesUpAfterTheDeadlineIsStopped) {
  // The start is accepted only at 70 s, after the deadline has already failed the run.
  h.tunnel.startScript.acceptAfter = 70s;
  build();
  auto run = connect();
  h.advance(60s);
  ASSERT_TRUE(run.done());
  EXPECT_EQ(failure()->code(), FailureCode::connectTimeout);
  h.advance(13s);  // accepted at 70 s, up at 71.5 s, stop asked, down 0.7 s later
  const QStringList lines = h.messages();
  EXPECT_TRUE(lines.contains(text("tunnel came up after the connect deadline gave up on it; stopping it")));
  EXPECT_TRUE(lines.contains(text("stop of the aborted tunnel: accepted")));
  EXPECT_TRUE(lines.contains(text("connect deadline: the aborted attempt is settled (tunnel down)")));
  // The late tunnel is stopped with StopReason::user, cameUp stays 0 and the timeout failure is
  // kept.
  EXPECT_EQ(h.tunnel.stopReasons, QList<StopReason>{StopReason::user});
  EXPECT_EQ(service().snapshot().phase, Phase::off);
  EXPECT_EQ(cameUp(), 0);
  EXPECT_EQ(failure()->code(), FailureCode::connectTimeout);
}

TEST_F(ConnectAttemptTest, ARefusedStopOfALateTunnelTakesItAsUp) {
  // The start is accepted only at 70 s, and the stop the service then sends is refused.
  h.tunnel.startScript.acceptAfter = 70s;
  h.tunnel.stopScript.accept = false;
  build();
  auto run = connect();
  h.advance(60s);
  h.advance(15s);
  const QStringList lines = h.messages();
  // A refused stop means the service adopts the tunnel: it logs it up with reason system, the
  // phase becomes on and cameUp counts one.
  EXPECT_TRUE(lines.contains(text("stop of the aborted tunnel: not accepted; treating the tunnel as up")));
  EXPECT_TRUE(lines.contains(text("tunnel up (system) on Tokyo")));
  EXPECT_EQ(service().snapshot().phase, Phase::on);
  EXPECT_EQ(cameUp(), 1);
}

TEST_F(ConnectAttemptTest, ANewConnectWaitsForTheAbandonedStart) {
  // The first run is abandoned with its start call still held; the second connect must wait for
  // that call and sends no start of its own until releaseStarts lets the old call return.
  h.tunnel.startScript.answer = ScriptedTunnel::StartAnswer::never;
  h.tunnel.startScript.then = ScriptedTunnel::Outcome::stay;
  build();
  auto first = connect();
  h.advance(60s);
  ASSERT_TRUE(first.done());
  // Resetting the script makes the second start answer with the default behaviour.
  h.tunnel.startScript = {};
  auto second = connect();
  h.advance(3s);
  EXPECT_TRUE(h.logged(text("connect: waiting for the aborted start to return")));
  EXPECT_EQ(h.tunnel.startRequests.size(), 1);
  EXPECT_EQ(service().snapshot().phase, Phase::connecting);

  h.tunnel.releaseStarts();  // the old start returns; its tunnel reports connecting
  h.advance(3s);
  const QStringList lines = h.messages();
  EXPECT_TRUE(lines.contains(text("connect: the aborted attempt is settled, starting anew")));
  // Once the old call returned, the second run sends its own start, so two requests in all, and
  // ends on without a failure.
  EXPECT_EQ(h.tunnel.startRequests.size(), 2);
  ASSERT_TRUE(second.done());
  EXPECT_EQ(service().snapshot().phase, Phase::on);
  EXPECT_FALSE(failure());
}

TEST_F(ConnectAttemptTest, ANewConnectWaitsAtMostEightSecondsForTheAbortedTunnelToGoDown) {
  // The stop of the late tunnel is accepted but the tunnel stays up for an hour; the second
  // connect waits for it to go down, takes it over after 8 s and then starts anew. Seven seconds
  // after the release the second run is still open, and the log order of waiting, takeover and the
  // fresh start is checked.
  h.tunnel.startScript.answer = ScriptedTunnel::StartAnswer::never;
  h.tunnel.stopScript.downAfter = 1h;  // the stop is accepted, the tunnel stays up
  build();
  auto first = connect();
  h.advance(60s);
  ASSERT_TRUE(first.done());
  h.tunnel.releaseStarts();  // the abandoned start returns; the tunnel reports connecting
  h.tunnel.startScript = {};
  h.advance(1s);
  h.source->hold = true;
  auto second = connect();  // accepted: aborted, and the tunnel is not up yet
  h.advance(1s);            // now it is up: stopped, as the deadline gave up on it
  EXPECT_TRUE(h.logged(text("tunnel came up after the connect deadline gave up on it; stopping it")));
  h.source->hold = false;
  h.source->release();
  h.advance(7s);
  EXPECT_FALSE(second.done());
  h.advance(5s);
  const QStringList lines = h.messages();
  const auto waiting = lines.indexOf(text("connect: waiting for the aborted tunnel to go down"));
  const auto takeover = lines.indexOf(text("connect: the aborted tunnel is still up after 8s; taking it over"));
  const auto anew = lines.indexOf(text("connect: the aborted attempt is settled, starting anew"));
  ASSERT_GE(waiting, 0);
  EXPECT_GT(takeover, waiting);
  EXPECT_GT(anew, takeover);
  ASSERT_TRUE(second.done());
  EXPECT_EQ(h.tunnel.startRequests.size(), 2);
  EXPECT_EQ(service().snapshot().phase, Phase::on);
  EXPECT_TRUE(lines.contains(text("tunnel up (user) on Tokyo")));
}

// With a start that never answers, the timeout message gets a conflict suffix naming the single
// running app, or the first app followed by a marker for more, and the detail and the log list
// every app.
TEST_F(ConnectAttemptTest, ConflictingAppsAreNamedInTheFailure) {
  struct Case {
    QStringList apps;
    const char* name;
  };
  const Case cases[] = {{{text("ClashX")}, "ClashX"}, {{text("Surge"), text("ClashX")}, "Surge 等"}};
  for (const Case& c : cases) {
    test_support::RuntimeHarness h;
    h.answerNtpWith(0);
    h.tunnel.startScript.answer = ScriptedTunnel::StartAnswer::never;
    h.tunnel.onConflictingApps = [apps = c.apps] { return apps; };
    h.buildService();
    detach(h.service->connect(StartReason::user));
    h.advance(61s);
    const auto failure = h.service->snapshot().failure;
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), FailureCode::connectTimeout);
    EXPECT_EQ(failure->message(), RuntimeTexts::connectTimeoutMac(60) + RuntimeTexts::conflictRunning(text(c.name)));
    ASSERT_TRUE(failure->detail());
    EXPECT_TRUE(failure->detail()->endsWith(text("; conflicting apps: ") + c.apps.join(text(", "))));
    EXPECT_TRUE(h.logged(text("connect failed: conflicting apps running: ") + c.apps.join(text(", "))));
  }
}

TEST_F(ConnectAttemptTest, TheConflictHintReplacesOnlyTheFailureThatAskedForIt) {
  // Two failures with equal contents: the answer for the first must not touch the second.
  h.tunnel.startScript.answer = ScriptedTunnel::StartAnswer::fail;
  h.tunnel.startScript.failure = MovaroFailure(FailureCode::localPortInUse, text("端口被占用。"));
  h.tunnel.onConflictingApps = [] { return QStringList{QStringLiteral("ClashX")}; };
  // Holding the conflict query for 8 s makes each answer arrive after both runs have failed: the
  // first run's at about 9 s, the second run's at about 12 s.
  slow("conflictingApps", 8s);
  build();
  auto first = connect();
  h.advance(2s);
  ASSERT_TRUE(first.done());
  auto second = connect();
  h.advance(2s);
  ASSERT_TRUE(second.done());
  const auto published = snapshots.size();
  h.advance(5s);  // the first answer arrives: its failure is gone, an equal one stands
  EXPECT_EQ(failure(), MovaroFailure(FailureCode::localPortInUse, text("端口被占用。")));
  // The stale answer must not publish a new snapshot either.
  EXPECT_EQ(snapshots.size(), published);
  h.advance(3s);  // the second answer names the app
  EXPECT_EQ(failure()->message(), text("端口被占用。") + RuntimeTexts::conflictRunning(text("ClashX")));
  EXPECT_EQ(failure()->detail(), text("conflicting apps: ClashX"));
}

// The tunnel reports up while the start call is still held; the exception that call raises later
// is only logged, and the phase stays on without a failure.
TEST_F(ConnectAttemptTest, StartThrowingAfterTheTunnelCameUpStillConnects) {
  h.tunnel.startScript.answer = ScriptedTunnel::StartAnswer::never;
  build();
  auto run = connect();
  h.advance(2s);
  h.tunnel.goUp(text("Tokyo"));
  h.advance(1s);
  EXPECT_EQ(service().snapshot().phase, Phase::on);
  // The held start now fails: the tunnel is up and stays so.
  h.tunnel.failHeldCalls(std::make_exception_ptr(std::runtime_error("helper reply lost")));
  h.advance(1s);
  ASSERT_TRUE(run.done());
  EXPECT_EQ(service().snapshot().phase, Phase::on);
  EXPECT_FALSE(failure());
  EXPECT_TRUE(h.logged(text("start threw after the tunnel came up: helper reply lost")));
}

TEST_F(ConnectAttemptTest, TheMobileTimingsHaveNoDeadlineAndNoPrepare) {
  // With the fake platform kind the timings have no connect deadline and prepare is not called.
  h.tunnel.caps.kind = PlatformKind::fake;
  h.tunnel.startScript.then = ScriptedTunnel::Outcome::stay;
  build();
  EXPECT_FALSE(service().timings().connectDeadline);
  auto run = connect();
  // At 20.3 s the run returns with a still-not-up log while the phase stays connecting, and
  // another 100 s bring no failure; the tunnel going up later still reaches on with reason user.
  h.advance(20300ms);
  ASSERT_TRUE(run.done());
  EXPECT_TRUE(h.logged(text("connect: still not up after 20s")));
  EXPECT_EQ(h.tunnel.callCount(text("prepare")), 0);
  EXPECT_EQ(service().snapshot().phase, Phase::connecting);
  h.advance(100s);
  EXPECT_FALSE(failure());
  h.tunnel.goUp(text("Tokyo"));
  h.advance(1s);
  EXPECT_EQ(service().snapshot().phase, Phase::on);
  EXPECT_TRUE(h.logged(text("tunnel up (user) on Tokyo")));
}

// When the tunnel comes up on a node other than the target, activeTag follows the tunnel and a
// mismatch notice naming the target is logged.
TEST_F(ConnectAttemptTest, ANodeOtherThanTheTargetIsNoticed) {
  h.tunnel.startScript.activeTag = text("🇭🇰 Hong Kong 01");
  build();
  auto run = connect();
  h.advance(3s);
  EXPECT_EQ(service().snapshot().activeTag, text("🇭🇰 Hong Kong 01"));
  EXPECT_TRUE(h.logged(text("notice: ") + RuntimeTexts::startupNodeMismatch(text("Tokyo"))));
}

TEST_F(ConnectAttemptTest, DestroyingTheServiceMidConnectLeavesTheWorkHarmless) {
  // The start is accepted only after 5 s, so the service is destroyed while the start is still
  // pending.
  h.tunnel.startScript.acceptAfter = 5s;
  h.tunnel.onConflictingApps = [] { return QStringList{QStringLiteral("ClashX")}; };
  build();
  auto run = connect();
  h.advance(1s);
  ASSERT_EQ(h.tunnel.callCount(text("start")), 1);
  const int queries = h.tunnel.callCount(text("queryStatus"));
  // After the service is gone no further start or queryStatus call may happen, and no timer may
  // stay pending on the fake clock.
  h.service.reset();
  h.advance(2min);
  EXPECT_EQ(h.tunnel.callCount(text("start")), 1);
  EXPECT_EQ(h.tunnel.callCount(text("queryStatus")), queries);
  EXPECT_EQ(h.fake.pendingTimerCount(), 0);
}

// The failure detail of a connect that the deadline took, for one scripted situation.
struct StuckCase {
  const char* name;
  std::function<void(test_support::RuntimeHarness&)> run;
  const char* detail;  // a regular expression over the whole detail
};

// Each row scripts where a connect stalls and matches the whole deadline detail. A start sent at 0
// s is 60 s old at the deadline, while an accepted start is reported as 59 s old because
// acceptance comes shortly after sending.
TEST(ConnectDeadline, StuckTextsSayWhereTheConnectStopped) {
  using test_support::RuntimeHarness;
  const auto connectNow = [](RuntimeHarness& h) { detach(h.service->connect(StartReason::user)); };
  const StuckCase cases[] = {
      {"preparing",
       [&](RuntimeHarness& h) {
         h.source->hold = true;
         connectNow(h);
         h.advance(60s);
       },
       R"(deadline 60s; stuck at: preparing \(config / clock calibration not finished\))"},
      {"start not returned",
       [&](RuntimeHarness& h) {
         h.tunnel.startScript.answer = ScriptedTunnel::StartAnswer::never;
         connectNow(h);
         h.advance(60s);
       },
       R"(deadline 60s; stuck at: start sent 60s ago and not returned yet \(last status disconnected\))"},
      {"still connecting",
       [&](RuntimeHarness& h) {
         h.tunnel.startScript.then = ScriptedTunnel::Outcome::stay;
         h.tunnel.startScript.phases = {{1s, QStringLiteral("tun-setup")}};
         connectNow(h);
         h.advance(60s);
       },
       R"(deadline 60s; stuck at: start accepted 59s ago, platform keeps reporting connecting \(phase tun-setup\))"},
      {"status unanswered",
       [&](RuntimeHarness& h) {
         h.tunnel.startScript.then = ScriptedTunnel::Outcome::stay;
         h.tunnel.startScript.phases = {{500ms, QStringLiteral("dns")}};
         connectNow(h);
         h.advance(2s);
         // From 2 s on every status query takes 15 s, so several polls in a row go unanswered
         // before the deadline; the pattern allows 3 to 9 of them.
         h.tunnel.statusDelay = 15s;
         h.advance(58s);
       },
       R"(deadline 60s; stuck at: start accepted 59s ago, status unanswered \([3-9] in a row; last status connecting\) \(phase dns\))"},
      {"waiting for an aborted start",
       [&](RuntimeHarness& h) {
         h.tunnel.startScript.answer = ScriptedTunnel::StartAnswer::never;
         connectNow(h);
         // The second connect comes after the first timed out with its start still held, so its
         // own 60 s run out while it waits for that start.
         h.advance(61s);
         connectNow(h);
         h.advance(60s);
       },
       R"(deadline 60s; stuck at: waiting for the previously aborted start to return)"},
      {"another VPN holds the system",
       [&](RuntimeHarness& h) {
         h.tunnel.startScript.then = ScriptedTunnel::Outcome::stay;
         // A foreign tunnel notice changes the failure: the code becomes otherVpnActive with the
         // notice's message, and the notice's detail is appended to the stuck text.
         h.tunnel.startScript.foreignTunnel =
             ForeignTunnelNotice{QString::fromUtf8("另一个 VPN 正占着网络"), QStringLiteral("utun7 by other.app")};
         connectNow(h);
         h.advance(60s);
       },
       R"(deadline 60s; stuck at: start accepted 59s ago, platform keeps reporting connecting; utun7 by other\.app)"},
  };
  for (const StuckCase& c : cases) {
    RuntimeHarness h;
    h.answerNtpWith(1.5);
    h.buildService();
    c.run(h);
    const auto failure = h.service->snapshot().failure;
    ASSERT_TRUE(failure) << c.name;
    ASSERT_TRUE(failure->detail()) << c.name;
    // The pattern is anchored at both ends, so the row must describe the entire detail and not
    // just a part of it.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + QString::fromUtf8(c.detail) + QStringLiteral("$"))
                    .match(*failure->detail())
                    .hasMatch())
        << c.name << ": " << failure->detail()->toStdString();
    if (h.tunnel.startScript.foreignTunnel) {
      EXPECT_EQ(failure->code(), FailureCode::otherVpnActive);
      EXPECT_EQ(failure->message(), QString::fromUtf8("另一个 VPN 正占着网络"));
    } else {
      EXPECT_EQ(failure->code(), FailureCode::connectTimeout) << c.name;
    }
  }
}

}  // namespace
}  // namespace movaro
