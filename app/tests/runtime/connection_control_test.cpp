/*
 * Tests for the connection service in ConnectionFixture, covering how connect, disconnect, reload,
 * selectNode and setMode coordinate with one another. The service runs against a scripted tunnel
 * (h.tunnel) and configuration source (h.source), with virtual time moved by h.advance. Started
 * wraps a running task so a test can advance time and then check done, take or failed. Assertions
 * cover tunnel call counts, stop reasons, the snapshot's phase, failure and active tag, logged
 * lines, recorded incidents and keys in h.store.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "connection_fixture.h"
#include "core/async/with_timeout.h"
#include "core/runtime/runtime_texts.h"
#include "support/memory_key_value_store.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test_support::ConnectionFixture;
using test_support::Started;
using Phase = ConnectionLayerPhase;

QString q(const char* utf8) { return QString::fromUtf8(utf8); }

class ConnectionControlTest : public ConnectionFixture {
 protected:
  // Builds the service, starts a user connect, and requires the phase to be on after 3 virtual
  // seconds.
  void connected(RoutingMode mode = RoutingMode::rule) {
    build(mode);
    Started<void> run(service().connect(StartReason::user));
    h.advance(3s);
    ASSERT_EQ(service().snapshot().phase, Phase::on);
  }
  // Counts how many times the scripted tunnel received the named operation.
  int calls(const char* operation) const { return h.tunnel.callCount(q(operation)); }
  // Counts only UserStoppedIncident entries among the fixture's recorded incidents.
  int userStops() const {
    int count = 0;
    for (const auto& i : incidents) count += std::holds_alternative<UserStoppedIncident>(i) ? 1 : 0;
    return count;
  }
  // Holds one platform operation for `delay` of virtual time.
  void slow(const char* operation, std::chrono::microseconds delay) {
    // Replaces any earlier pause hook, so only the named operation waits and every other one
    // passes at once; tests set pause to nullptr to remove the delay.
    h.tunnel.pause = [this, name = q(operation), delay](QString op) -> QCoro::Task<> {
      if (op == name) co_await h.fake.delay(delay);
    };
  }
};

// Two overlapping user disconnects share one stop call and both resolve true. A confirmed user
// stop also removes the stored auto-start record.
TEST_F(ConnectionControlTest, DisconnectsShareOneStopAndConfirmIt) {
  connected();
  h.store->setString(q("movaro.reconnect.autoStartsMs"), q("[1]"));
  Started<bool> first(service().disconnect(StopReason::user));
  Started<bool> second(service().disconnect(StopReason::user));
  EXPECT_EQ(service().snapshot().phase, Phase::disconnecting);
  h.advance(2s);
  ASSERT_TRUE(first.done() && second.done());
  EXPECT_TRUE(first.take());
  EXPECT_TRUE(second.take());
  EXPECT_EQ(calls("stop"), 1);
  EXPECT_EQ(h.tunnel.stopReasons, (QList<StopReason>{StopReason::user}));
  EXPECT_EQ(service().snapshot().phase, Phase::off);
  EXPECT_FALSE(h.store->getString(q("movaro.reconnect.autoStartsMs")));
  const QStringList lines = h.messages();
  EXPECT_TRUE(lines.contains(q("disconnect: begin (user)")));
  EXPECT_TRUE(lines.contains(q("tunnel down (requested)")));
  EXPECT_TRUE(lines.contains(q("disconnect: confirmed")));
}

// The source holds the connect's configuration, and the disconnect arrives meanwhile. Once
// released, the connect never calls start and ends off, with no failure recorded.
TEST_F(ConnectionControlTest, ADisconnectSupersedesAConnectRun) {
  build();
  h.source->hold = true;
  Started<void> connecting(service().connect(StartReason::user));
  h.advance(1s);
  ASSERT_EQ(h.source->waiting(), 1);
  Started<bool> stopping(service().disconnect(StopReason::user));
  h.source->release();
  h.advance(2s);
  ASSERT_TRUE(connecting.done());
  ASSERT_TRUE(stopping.done());
  EXPECT_TRUE(stopping.take());
  EXPECT_EQ(calls("start"), 0);
  EXPECT_EQ(service().snapshot().phase, Phase::off);
  EXPECT_FALSE(service().snapshot().failure);
}

// The helper ends a slow engine by force after the 8 s window: the stop is accepted, the tunnel
// stays connected, and the down that comes later with the forced end's error is still the
// user's stop.
TEST_F(ConnectionControlTest, AnUnconfirmedStopNeverTurnsIntoAReconnect) {
  connected();
  // The tunnel goes down 12 s after the stop request, and its last error is a forced kill.
  h.tunnel.stopScript.downAfter = 12s;
  h.tunnel.stopScript.lastError = MovaroFailure(FailureCode::coreKilled, q("被强制结束"));
  const int queries = calls("queryStatus");
  Started<bool> stopping(service().disconnect(StopReason::user));
  // At 8 s the stop is still open; by 8.5 s it resolves false while the tunnel stays on.
  h.advance(8s);
  ASSERT_FALSE(stopping.done());
  h.advance(500ms);
  ASSERT_TRUE(stopping.done());
  EXPECT_FALSE(stopping.take());
  EXPECT_GE(calls("queryStatus") - queries, 32);  // every 250 ms besides the heartbeat
  EXPECT_EQ(service().snapshot().phase, Phase::on);
  EXPECT_TRUE(h.logged(q("disconnect: not confirmed")));

  // 12.5 s after the request the delayed down arrives. It is still treated as the requested stop:
  // no note and no dropped incident.
  h.advance(5s);  // the forced end
  EXPECT_EQ(service().snapshot().phase, Phase::off);
  EXPECT_TRUE(h.logged(q("tunnel down (requested)")));
  EXPECT_FALSE(service().snapshot().note);
  for (const auto& i : incidents) EXPECT_FALSE(std::holds_alternative<TunnelDroppedIncident>(i));
  // Two more minutes pass with the start count still 1, so no auto-reconnect was scheduled.
  h.advance(2min);
  EXPECT_EQ(calls("start"), 1);

  // The mark is spent: a later up and drop is a drop again.
  h.tunnel.goUp(q("Tokyo"));
  h.advance(2s);
  h.tunnel.goDown(MovaroFailure(FailureCode::coreKilled));
  h.advance(1s);
  // Once the mark is spent, an ordinary drop schedules the first of three reconnect attempts after
  // 5 s.
  EXPECT_TRUE(h.logged(q("auto-reconnect: attempt 1/3 in 5s")));
}

// A refused stop resolves false, and the tunnel stays on without a recorded failure.
TEST_F(ConnectionControlTest, AStopThrowingOrRefusedIsNotConfirmed) {
  connected();
  h.tunnel.stopScript.accept = false;
  Started<bool> refused(service().disconnect(StopReason::switchingMethod));
  h.advance(1s);
  ASSERT_TRUE(refused.done());
  EXPECT_FALSE(refused.take());
  EXPECT_EQ(service().snapshot().phase, Phase::on);
  EXPECT_FALSE(service().snapshot().failure);
}

// The heartbeat sees the tunnel down while the stop's answer is still on its way: the page shows
// it off and lets the switch on again, so the user's connect waits for the stop instead of being
// dropped. A connect of any other reason, or one whose stop the user asks again, stays refused.
struct ConnectAfterDownCase {
  const char* name;
  StartReason reason;
  bool stopAgain;
  int starts;
  Phase phase;
};

class ConnectAfterTheTunnelIsDown : public ConnectionControlTest,
                                    public ::testing::WithParamInterface<ConnectAfterDownCase> {};

TEST_P(ConnectAfterTheTunnelIsDown, WaitsForTheStopOnlyForTheUser) {
  const ConnectAfterDownCase& c = GetParam();
  connected();
  // The stop's answer takes 4 s and does not itself bring the tunnel down, so the manual goDown at
  // 200 ms is the only down.
  h.tunnel.stopScript.answerAfter = 4s;
  h.tunnel.stopScript.goesDown = false;
  Started<bool> stopping(service().disconnect(StopReason::user));
  h.advance(200ms);
  h.tunnel.goDown();
  // After the heartbeat the page shows off and not busy even though the stop has not answered.
  h.advance(1500ms);  // the heartbeat
  ASSERT_FALSE(stopping.done());
  ASSERT_EQ(service().snapshot().phase, Phase::off);
  ASSERT_FALSE(service().snapshot().busy);

  Started<void> connecting(service().connect(c.reason));
  std::optional<Started<bool>> again;
  if (c.stopAgain) again.emplace(service().disconnect(StopReason::user));
  // Six seconds let the 4 s stop answer and any queued connect run.
  h.advance(6s);
  ASSERT_TRUE(stopping.done());
  EXPECT_TRUE(stopping.take());
  ASSERT_TRUE(connecting.done());
  EXPECT_EQ(calls("start"), c.starts);
  EXPECT_EQ(service().snapshot().phase, c.phase);
}

// Only a plain user connect waits for the stop and starts again (2 starts, on). An auto-reconnect,
// or a connect followed by another user disconnect, stays at the initial start and ends off.
INSTANTIATE_TEST_SUITE_P(Cases, ConnectAfterTheTunnelIsDown,
                         ::testing::Values(ConnectAfterDownCase{"user", StartReason::user, false, 2, Phase::on},
                                           ConnectAfterDownCase{"reconnect", StartReason::autoReconnect, false, 1,
                                                                Phase::off},
                                           ConnectAfterDownCase{"stopAgain", StartReason::user, true, 1, Phase::off}),
                         [](const auto& info) { return std::string(info.param.name); });

// A user's disconnect while a reload reconnects shares the reload's stop; the reload then stays
// down instead of connecting again.
TEST_F(ConnectionControlTest, ADisconnectDuringAReloadReconnectIsNotLost) {
  // A changed rules signature forces the reload to reconnect, since hot reload is unsupported. The
  // user's disconnect, issued after the reload's stop went out, shares that stop: one stop call,
  // no second start, one user-stop incident, and the stored suppressed flag cleared.
  connected();
  h.store->setBool(q("movaro.reconnect.suppressed"), true);
  h.source->rulesSignature = q("rules-2");
  Started<void> reloading(service().reload(ReloadTrigger::rulesChanged));
  h.advance(50ms);
  ASSERT_EQ(calls("stop"), 1);
  Started<bool> stopping(service().disconnect(StopReason::user));
  h.advance(5s);
  ASSERT_TRUE(reloading.done());
  ASSERT_TRUE(stopping.done());
  EXPECT_TRUE(stopping.take());
  EXPECT_EQ(calls("stop"), 1);
  EXPECT_EQ(calls("start"), 1);
  EXPECT_EQ(service().snapshot().phase, Phase::off);
  EXPECT_EQ(userStops(), 1);
  EXPECT_FALSE(h.store->getBool(q("movaro.reconnect.suppressed")));
  EXPECT_TRUE(h.logged(q("reload: hot reload unsupported, reconnecting (rulesChanged)")));
}

// Reloads whose subscriptions or rules signature is unchanged stop nothing. Changed rules stop
// with the reconnecting reason and start again with the user reason.
TEST_F(ConnectionControlTest, AReloadReconnectsOnlyWhenSomethingChanged) {
  connected();
  Started<void> same(service().reload(ReloadTrigger::subscriptionsChanged));
  Started<void> sameRules(service().reload(ReloadTrigger::rulesChanged));
  h.advance(1s);
  ASSERT_TRUE(same.done() && sameRules.done());
  EXPECT_EQ(calls("stop"), 0);

  h.source->rulesSignature = q("rules-2");
  Started<void> changed(service().reload(ReloadTrigger::rulesChanged));
  h.advance(5s);
  ASSERT_TRUE(changed.done());
  EXPECT_EQ(h.tunnel.stopReasons, (QList<StopReason>{StopReason::reconnecting}));
  EXPECT_EQ(calls("start"), 2);
  EXPECT_EQ(h.tunnel.startRequests.last().reason, StartReason::user);
  EXPECT_EQ(service().snapshot().phase, Phase::on);

  // A failing configuration leaves the tunnel as it is, with a notice in the log.
  h.source->rulesSignature = q("rules-3");
  // A configuration error on the reload is logged as a notice, and the stop count stays 1, so the
  // tunnel is not stopped.
  h.source->failure = std::make_exception_ptr(MovaroFailure(FailureCode::emptyOutbounds, q("没有线路")));
  Started<void> failing(service().reload(ReloadTrigger::rulesChanged));
  h.advance(1s);
  EXPECT_TRUE(h.logged(q("notice: ") + RuntimeTexts::rulesReloadFailed(q("没有线路"))));
  EXPECT_EQ(calls("stop"), 1);
}

TEST_F(ConnectionControlTest, ChangedOutboundsReconnectWithoutHotReload) {
  connected();
  const QString catalogue = *h.source->currentOutboundsJson();
  // Changing one server host in the outbound catalogue is enough to count as changed outbounds.
  h.source->currentOutbounds = QString(catalogue).replace(q("jp.example.net"), q("jp2.example.net"));
  Started<void> reloading(service().reload(ReloadTrigger::subscriptionsChanged));
  h.advance(5s);
  ASSERT_TRUE(reloading.done());
  EXPECT_TRUE(h.logged(q("reload: hot reload unsupported, reconnecting (subscriptionsChanged)")));
  EXPECT_EQ(h.tunnel.stopReasons, (QList<StopReason>{StopReason::reconnecting}));
  EXPECT_EQ(calls("start"), 2);
  EXPECT_EQ(calls("reload"), 0);
  EXPECT_EQ(service().snapshot().phase, Phase::on);

  // A removal racing the reconnect's configuration drops it silently.
  h.source->currentOutbounds = QString(catalogue).replace(q("jp.example.net"), q("jp3.example.net"));
  h.source->hold = true;
  Started<void> racing(service().reload(ReloadTrigger::subscriptionsChanged));
  h.advance(100ms);
  ASSERT_EQ(h.source->waiting(), 1);
  // Bumping removal while the reconnect's configuration is held makes the service drop that
  // reconnect, so no second stop is made.
  ++h.source->removal;
  h.source->release();
  h.advance(2s);
  ASSERT_TRUE(racing.done());
  EXPECT_EQ(calls("stop"), 1);
}

// A tag is checked against the subscription after trimming, and the failure message names it
// without the spaces. While down, a valid selection succeeds without calling switchNode; while up,
// it calls switchNode once and updates activeTag.
TEST_F(ConnectionControlTest, SelectNodeChecksTheTagAndSwitchesWhileUp) {
  build();
  Started<bool> outside(service().selectNode(q("  Nowhere "), true));
  ASSERT_TRUE(outside.done());
  EXPECT_FALSE(outside.take());
  ASSERT_TRUE(service().snapshot().failure);
  EXPECT_EQ(service().snapshot().failure->code(), FailureCode::nodeNotInSubscription);
  EXPECT_EQ(service().snapshot().failure->message(), q("线路「Nowhere」不在当前订阅里，刷新一次订阅再试。"));

  Started<bool> down(service().selectNode(q("Tokyo"), true));
  ASSERT_TRUE(down.done());
  EXPECT_TRUE(down.take());
  EXPECT_FALSE(service().snapshot().failure);
  EXPECT_EQ(calls("switchNode"), 0);

  Started<void> run(service().connect(StartReason::user));
  h.advance(3s);
  // Prefers Osaka when the source offers it, otherwise reselects Tokyo.
  const QString other = h.source->connectableTags().contains(q("Osaka")) ? q("Osaka") : q("Tokyo");
  Started<bool> up(service().selectNode(other, true));
  h.advance(0s);
  ASSERT_TRUE(up.done());
  EXPECT_TRUE(up.take());
  EXPECT_EQ(calls("switchNode"), 1);
  EXPECT_EQ(service().snapshot().activeTag, other);
}

// A node only in the new list: without hot reload the user's switch reconnects onto it, unless
// the user disconnects meanwhile.
TEST_F(ConnectionControlTest, AUserSwitchOntoANewNodeReconnects) {
  connected();
  const QString catalogue = *h.source->currentOutboundsJson();
  // Appends an Osaka trojan entry by replacing the JSON array's closing brace and bracket.
  h.source->currentOutbounds =
      QString(catalogue).replace(q("}]"), q(R"(},{"type":"trojan","tag":"Osaka","server":"os.example.net","server_port":443,"password":"p"}])"));
  h.source->extraTags = {q("Osaka")};
  // The restarted tunnel reports Osaka as active, so the reconnect lands on the selected node.
  h.tunnel.startScript.activeTag = q("Osaka");
  Started<bool> switching(service().selectNode(q("Osaka"), true));
  h.advance(5s);
  ASSERT_TRUE(switching.done());
  EXPECT_TRUE(switching.take());
  EXPECT_EQ(h.tunnel.stopReasons, (QList<StopReason>{StopReason::reconnecting}));
  EXPECT_EQ(h.source->preparedTargets.last(), q("Osaka"));
  EXPECT_EQ(service().snapshot().activeTag, q("Osaka"));
  EXPECT_EQ(calls("switchNode"), 0);
  EXPECT_TRUE(h.logged(q("select: node not in running config, reconnecting onto the new list")));
  // The reconnect targets Osaka, so the startup node-mismatch notice must not be logged.
  EXPECT_FALSE(h.logged(q("notice: ") + RuntimeTexts::startupNodeMismatch(q("Osaka"))));

  // Again onto another new node, with a user's disconnect during its stop.
  h.source->currentOutbounds = QString(*h.source->currentOutbounds)
                                   .replace(q("}]"), q(R"(},{"type":"trojan","tag":"Nagoya","server":"ng.example.net","server_port":443,"password":"p"}])"));
  h.source->extraTags = {q("Osaka"), q("Nagoya")};
  Started<bool> again(service().selectNode(q("Nagoya"), true));
  // After 50 ms the second reconnect's stop has gone out (stop count 2), so the disconnect that
  // follows shares it.
  h.advance(50ms);
  ASSERT_EQ(calls("stop"), 2);
  Started<bool> stopping(service().disconnect(StopReason::user));
  h.advance(5s);
  ASSERT_TRUE(again.done() && stopping.done());
  // The switch resolves false because the user's disconnect won; start stays at 2 and the phase
  // ends off.
  EXPECT_FALSE(again.take());
  EXPECT_TRUE(stopping.take());
  EXPECT_EQ(calls("start"), 2);
  EXPECT_EQ(service().snapshot().phase, Phase::off);
}

// An older switch, slowed 2 s, fails after a newer switch already succeeded. It resolves false,
// leaves the newer tag active and records no failure; only the log line shows it.
TEST_F(ConnectionControlTest, AnOlderFailingSwitchNeitherRestoresTheNodeNorFails) {
  connected();
  const QStringList tags = h.source->connectableTags().values();
  ASSERT_GE(tags.size(), 2);
  // Refuses tags[0] with switchNodeFailed; any other tag becomes the tunnel report's active tag.
  h.tunnel.onSwitchNode = [this, refused = tags[0]](const QString& tag) {
    if (tag == refused) throw MovaroFailure(FailureCode::switchNodeFailed, q("控制器拒绝"));
    h.tunnel.report.activeTag = tag;
  };
  slow("switchNode", 2s);
  Started<bool> older(service().selectNode(tags[0]));
  h.advance(500ms);
  // Clearing pause lets the newer switch run without the 2 s delay.
  h.tunnel.pause = nullptr;
  Started<bool> newer(service().selectNode(tags[1]));
  h.advance(0s);
  ASSERT_TRUE(newer.done());
  EXPECT_TRUE(newer.take());
  h.advance(2s);
  ASSERT_TRUE(older.done());
  EXPECT_FALSE(older.take());
  EXPECT_EQ(service().snapshot().activeTag, tags[1]);
  EXPECT_FALSE(service().snapshot().failure);
  EXPECT_TRUE(h.logged(q("switchNode failed: switchNodeFailed 控制器拒绝")));

  // Alone, the same failure restores the node and shows the switch sentence.
  Started<bool> alone(service().selectNode(tags[0]));
  h.advance(0s);
  ASSERT_TRUE(alone.done());
  EXPECT_FALSE(alone.take());
  EXPECT_EQ(service().snapshot().activeTag, tags[1]);
  EXPECT_EQ(service().snapshot().failure,
            MovaroFailure(FailureCode::switchNodeFailed, RuntimeTexts::switchNodeFailed(q("控制器拒绝"))));
}

// Each case makes setMode throw a different error. The task fails with setModeFailed, and the
// routing mode rolls back to rule. A failure without a message gets the generic sentence; a
// non-MovaroFailure exception contributes its what() text as the detail.
TEST_F(ConnectionControlTest, AFailedModeChangeRollsBack) {
  connected();
  h.advance(1s);
  struct Case {
    const char* name;
    std::function<void()> fail;
    QString message;
    std::optional<QString> detail;
  };
  const Case cases[] = {
      {"empty message", [] { throw MovaroFailure(FailureCode::platformCallFailed); }, q("切换分流模式失败：扩展响应异常。"),
       std::nullopt},
      {"with a message", [] { throw MovaroFailure(FailureCode::platformCallFailed, q("控制器拒绝"), q("409")); },
       RuntimeTexts::setModeFailed(q("控制器拒绝")), q("409")},
      {"not a failure", [] { throw std::runtime_error("socket closed"); }, q("切换分流模式失败：扩展响应异常。"),
       q("socket closed")},
  };
  for (const Case& c : cases) {
    // c is captured by reference, which holds because cases outlives every call within the loop.
    h.tunnel.onSetMode = [&c](RoutingMode) { c.fail(); };
    Started<void> setting(service().setMode(RoutingMode::global));
    h.advance(0s);
    ASSERT_TRUE(setting.done()) << c.name;
    ASSERT_TRUE(setting.failed()) << c.name;
    try {
      setting.take();
    } catch (const MovaroFailure& failure) {
      EXPECT_EQ(failure, MovaroFailure(FailureCode::setModeFailed, c.message, c.detail)) << c.name;
    }
    EXPECT_EQ(service().snapshot().routingMode, RoutingMode::rule) << c.name;
    EXPECT_EQ(service().snapshot().failure, MovaroFailure(FailureCode::setModeFailed, c.message, c.detail)) << c.name;
  }
  // A time-out carries no detail.
  h.tunnel.onSetMode = nullptr;
  // setMode takes 11 s, beyond the 10 s limit shown by TimeoutError(10s), so the call fails at 10
  // s and the timeout text is logged.
  slow("setMode", 11s);
  Started<void> slowSet(service().setMode(RoutingMode::global));
  h.advance(10s);
  ASSERT_TRUE(slowSet.failed());
  EXPECT_EQ(service().snapshot().failure,
            MovaroFailure(FailureCode::setModeFailed, q("切换分流模式失败：扩展响应异常。")));
  EXPECT_TRUE(h.logged(q("setMode threw: ") + QString::fromUtf8(TimeoutError(10s).what())));
}

// While down, setMode only updates the snapshot and makes no tunnel call; the mode is pushed once
// the connect brings the tunnel up.
TEST_F(ConnectionControlTest, AModeSetWhileDownIsPushedWhenTheTunnelComesUp) {
  build();
  Started<void> setting(service().setMode(RoutingMode::global));
  ASSERT_TRUE(setting.done());
  EXPECT_EQ(calls("setMode"), 0);
  EXPECT_EQ(service().snapshot().routingMode, RoutingMode::global);
  QList<RoutingMode> pushed;
  h.tunnel.onSetMode = [&pushed](RoutingMode mode) { pushed.append(mode); };
  Started<void> run(service().connect(StartReason::user));
  h.advance(3s);
  EXPECT_EQ(pushed, (QList<RoutingMode>{RoutingMode::global}));
  EXPECT_EQ(service().snapshot().routingMode, RoutingMode::global);
}

// The tunnel is already up when the service is built in global mode. The push is refused twice
// within 2 s, and the mode falls back to rule with a notice.
TEST_F(ConnectionControlTest, AModePushRefusedTwiceFallsBackToRules) {
  h.tunnel.onSetMode = [](RoutingMode) { throw MovaroFailure(FailureCode::platformCallFailed, q("控制器没有回应")); };
  h.tunnel.goUp(q("Tokyo"));
  build(RoutingMode::global);
  h.advance(2s);
  EXPECT_EQ(calls("setMode"), 2);
  EXPECT_EQ(service().snapshot().routingMode, RoutingMode::rule);
  EXPECT_TRUE(h.logged(q("notice: 分流模式「全局」没能应用：控制器没有回应，已回到规则模式。")));
}

TEST_F(ConnectionControlTest, ANewUpTimeEndsTheModePushOfTheOldOne) {
  int refusals = 0;
  h.tunnel.onSetMode = [&refusals](RoutingMode) {
    ++refusals;
    throw MovaroFailure(FailureCode::platformCallFailed, q("还没准备好"));
  };
  h.tunnel.goUp(q("Tokyo"));
  build(RoutingMode::global);
  h.advance(1s);  // up: the first push is refused, the retry waits 400 ms
  ASSERT_EQ(refusals, 1);
  // Down and then up again, each announced by a state hint, begins a new up time, and the retry
  // from the first up time must not run.
  h.tunnel.goDown();
  h.tunnel.emitEvent(TunnelStateHint{});
  h.tunnel.onSetMode = [&refusals](RoutingMode) { ++refusals; };
  h.tunnel.goUp(q("Tokyo"));
  h.tunnel.emitEvent(TunnelStateHint{});  // up again: a new push, accepted
  h.advance(1s);
  EXPECT_EQ(refusals, 2);  // the old push's retry never went out
  EXPECT_EQ(service().snapshot().routingMode, RoutingMode::global);
  EXPECT_FALSE(h.logged(q("notice: 分流模式「全局」没能应用：还没准备好，已回到规则模式。")));
}

}  // namespace
}  // namespace movaro
