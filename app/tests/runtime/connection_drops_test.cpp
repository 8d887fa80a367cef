/*
 * Tests how the connection service reacts when a tunnel goes down. It covers how each last error
 * maps to a drop kind, and what note, failure, log line and incident each drop leaves. It also
 * covers how auto-reconnect schedules, counts, resets and gives up its tries. Every test runs on a
 * RuntimeHarness with virtual time moved by advance(), and a ScriptedTunnel whose goUp/goDown set
 * the status the heartbeat reads. HeldStore wraps the harness store and parks one write, so a
 * reconnect try's admission can be held and released later. That lets the last tests check that a
 * resumed admission acts only for the episode that started it.
 */
#include <gtest/gtest.h>

#include "connection_fixture.h"
#include "core/runtime/auto_reconnect.h"
#include "core/runtime/runtime_texts.h"
#include "core/storage/key_value_store.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test_support::ConnectionFixture;
using test_support::RuntimeHarness;
using test_support::ScriptedTunnel;
using test_support::Started;
using Phase = ConnectionLayerPhase;

// Turns a UTF-8 literal into a QString, used for store keys, log lines and expected texts alike.
QString q(const char* utf8) { return QString::fromUtf8(utf8); }

TEST(DropVerdict, ClassifiesTheLastError) {
  // Each row pairs an optional last error code with the drop kind expected; the nullopt row means
  // no error at all and is expected to classify like a cancel.
  const std::pair<std::optional<FailureCode>, DropKind> cases[] = {
      {std::nullopt, DropKind::intentional},
      {FailureCode::cancelled, DropKind::intentional},
      {FailureCode::vpnRevoked, DropKind::revoked},
      {FailureCode::autoReconnectSuspended, DropKind::suspendedByPlatform},
      {FailureCode::kernelFatal, DropKind::kernelFatal},
      {FailureCode::kernelFatalInBackground, DropKind::kernelFatal},
      {FailureCode::helperExitedUnexpectedly, DropKind::helperExited},
      {FailureCode::coreKilled, DropKind::helperExited},
      {FailureCode::coreCrashed, DropKind::helperExited},
      {FailureCode::tunnelDroppedBySystem, DropKind::dropped},
      {FailureCode::unknown, DropKind::dropped},
  };
  for (const auto& [code, kind] : cases) {
    // A failure is built only when the row has a code, so the nullopt row calls classify with no
    // failure.
    const auto verdict = DropVerdict::classify(code ? std::optional(MovaroFailure(*code)) : std::nullopt);
    EXPECT_EQ(verdict.kind, kind) << toName(kind).toStdString();
    // reconnects() is expected true exactly for kernelFatal, helperExited and dropped; revoked,
    // platform-suspended and intentional drops expect no try.
    EXPECT_EQ(verdict.reconnects(),
              kind == DropKind::kernelFatal || kind == DropKind::helperExited || kind == DropKind::dropped);
  }
}

// A tunnel found up, running for 90 s, then reported down with `error`.
TEST(ConnectionDrops, EachDropLeavesItsNoteOrFailure) {
  // Every case is up 1 s plus 89 s before the drop, so the notes that carry a running time expect
  // this 90 s suffix.
  const QString ran = RuntimeTexts::ranFor(90s);
  // background moves the service out of the foreground before the drop; a nullopt hint means no
  // TunnelDroppedIncident is expected and no reconnect is scheduled.
  struct Case {
    const char* name;
    std::optional<MovaroFailure> error;
    bool background;
    std::optional<QString> note;
    std::optional<MovaroFailure> failure;
    std::optional<DropKindHint> hint;
    const char* line;
  };
  // The platform-suspended row appends its text to the stored earlier note after a newline instead
  // of adding the running time. The kernel-fatal rows keep the earlier note and expect a failure
  // instead. A kernel fatal while in the background becomes kernelFatalInBackground, and one that
  // arrives already marked that way, with no message, gets a reason text it did not carry.
  const Case cases[] = {
      {"revoked", MovaroFailure(FailureCode::vpnRevoked, q("被接管")), false,
       q("VPN 权限被其他应用接管，这期间流量没有走代理。") + ran, std::nullopt, std::nullopt,
       "tunnel down: revoked vpnRevoked 被接管"},
      {"suspended by the platform: appended to the earlier note",
       MovaroFailure(FailureCode::autoReconnectSuspended), false,
       q("旧的说明\n已暂停自动重连：隧道在短时间内被系统反复中断。请手动重新连接。"), std::nullopt, std::nullopt,
       "tunnel down: suspendedByPlatform autoReconnectSuspended "},
      {"killed", MovaroFailure(FailureCode::coreKilled), false,
       q("连接服务的内核被其他程序结束了，已自动断开。请重新连接。") + ran, std::nullopt, DropKindHint::helperExited,
       "tunnel down: helperExited coreKilled "},
      {"crashed", MovaroFailure(FailureCode::coreCrashed), false,
       q("连接服务的内核意外退出了，已自动断开。请重新连接；一直这样请到诊断日志里看详情。") + ran, std::nullopt,
       DropKindHint::helperExited, "tunnel down: helperExited coreCrashed "},
      {"helper exited", MovaroFailure(FailureCode::helperExitedUnexpectedly), false,
       q("连接服务意外退出，这期间流量没有走代理。") + ran, std::nullopt, DropKindHint::helperExited,
       "tunnel down: helperExited helperExitedUnexpectedly "},
      {"dropped by the system", MovaroFailure(FailureCode::tunnelDroppedBySystem, q("系统断开")), false,
       q("上次连接被系统断开，这期间流量没有走代理。") + ran, std::nullopt, DropKindHint::dropped,
       "tunnel down: dropped tunnelDroppedBySystem 系统断开"},
      {"kernel fatal in front", MovaroFailure(FailureCode::kernelFatal, q("配置无效"), q("line 3")), false,
       q("旧的说明"), MovaroFailure(FailureCode::kernelFatal, RuntimeTexts::kernelFatal(q("配置无效")), q("line 3")),
       DropKindHint::kernelFatal, "tunnel down: kernelFatal kernelFatal 配置无效"},
      {"kernel fatal behind", MovaroFailure(FailureCode::kernelFatal, q("配置无效")), true, q("旧的说明"),
       MovaroFailure(FailureCode::kernelFatalInBackground, RuntimeTexts::kernelFatalInBackground(q("配置无效"))),
       DropKindHint::kernelFatal, "tunnel down: kernelFatal kernelFatal 配置无效"},
      {"kernel fatal marked as background", MovaroFailure(FailureCode::kernelFatalInBackground), false,
       q("旧的说明"),
       MovaroFailure(FailureCode::kernelFatalInBackground, RuntimeTexts::kernelFatalInBackground(q("未知原因"))),
       DropKindHint::kernelFatal, "tunnel down: kernelFatal kernelFatalInBackground "},
  };
  for (const Case& c : cases) {
    // A fresh harness per case keeps the stored note, the reconnect ledger and the log from
    // leaking between cases.
    RuntimeHarness h;
    // Seeding an earlier note lets each case show whether the drop replaces it, appends to it or
    // leaves it.
    h.store->setString(q("movaro.connection.lastDisconnectNote"), q("旧的说明"));
    // The tunnel is up before the service exists, so the service finds it up rather than
    // connecting it.
    h.tunnel.goUp(q("Tokyo"));
    auto& service = h.buildService();
    QList<ConnectionIncident> incidents;
    auto listening = service.incidents([&](const ConnectionIncident& i) { incidents.append(i); });
    h.advance(1s);
    h.advance(89s);
    // The foreground flag has to change before the drop, since the kernel-fatal rows expect the
    // verdict to depend on it.
    if (c.background) service.setForeground(false);
    h.tunnel.goDown(c.error);
    // One more beat is needed for the heartbeat to read the down report.
    h.advance(1s);
    const auto snapshot = service.snapshot();
    EXPECT_EQ(snapshot.note, c.note) << c.name;
    // The note is expected to be persisted under the same key it was seeded from, not only
    // published.
    EXPECT_EQ(h.store->getString(q("movaro.connection.lastDisconnectNote")), c.note) << c.name;
    EXPECT_EQ(snapshot.failure, c.failure) << c.name;
    EXPECT_FALSE(snapshot.connectedSince) << c.name;
    EXPECT_TRUE(h.logged(q(c.line))) << c.name;
    // Only the last incident is checked, since a found-up tunnel also produced a coming-up
    // incident earlier.
    const bool dropped = !incidents.isEmpty() && std::holds_alternative<TunnelDroppedIncident>(incidents.last());
    EXPECT_EQ(dropped, c.hint.has_value()) << c.name;
    if (dropped && c.hint) {
      EXPECT_EQ(std::get<TunnelDroppedIncident>(incidents.last()).hint, *c.hint) << c.name;
    }
    // Every drop that reconnects schedules its first try in 5 s.
    EXPECT_EQ(h.logged(q("auto-reconnect: attempt 1/3 in 5s")), c.hint.has_value()) << c.name;
  }
}

// Adds helpers that reach a user-connected state, drop the tunnel and count tunnel starts and
// exact log lines.
class ConnectionDropsTest : public ConnectionFixture {
 protected:
  // Connected by a user connect.
  void connected() {
    build();
    // Started runs the connect coroutine; the 3 s advance lets the scripted tunnel come up before
    // the phase is asserted.
    Started<void> run(service().connect(StartReason::user));
    h.advance(3s);
    // ASSERT inside a void helper only returns from the helper, so the calling test goes on after
    // a failed connect.
    ASSERT_EQ(service().snapshot().phase, Phase::on);
  }
  // Defaults to a system drop; the second after it lets the heartbeat see the down report.
  void drop(FailureCode code = FailureCode::tunnelDroppedBySystem) {
    h.tunnel.goDown(MovaroFailure(code, q("系统断开")));
    h.advance(1s);
  }
  // Counts every start call, the user's own connect included, so 1 after connected() means no
  // reconnect try ran.
  int starts() const { return h.tunnel.callCount(q("start")); }
  // Counts exact matches, unlike logged(), so a test can check that a line appeared once and not
  // once per beat.
  int count(const char* line) {
    const QStringList lines = h.messages();
    return static_cast<int>(lines.count(q(line)));
  }
};

TEST_F(ConnectionDropsTest, ADropDuringASleepIsNotedButNotReconnected) {
  connected();
  // Moves only the wall clock, so the next beat sees a 40 s gap plus its 1 s step (41000 ms) while
  // monotonic time barely moved.
  h.fake.jumpWallClock(40s);
  h.tunnel.goDown(MovaroFailure(FailureCode::tunnelDroppedBySystem));
  h.advance(1s);
  // The note still counts the sleep as running time, giving 42 s.
  EXPECT_EQ(service().snapshot().note, q("上次连接被系统断开，这期间流量没有走代理。") + RuntimeTexts::ranFor(42s));
  EXPECT_TRUE(h.logged(q("auto-reconnect: heartbeat gap 41000ms, we did not see what happened; not reconnecting")));
  EXPECT_EQ(incidents.size(), 1);  // only the coming up
  h.advance(2min);
  // Only the user's connect ran, so the gap blocked any try even two minutes later.
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(service().snapshot().phase, Phase::off);
}

TEST_F(ConnectionDropsTest, ThreeFailedTriesAfter5_15_45sThenGiveUp) {
  connected();
  // Every reconnect start now ends down with a start failure, so each try fails.
  h.tunnel.startScript.then = ScriptedTunnel::Outcome::down;
  h.tunnel.startScript.lastError = MovaroFailure(FailureCode::tunnelStartFailed, q("起不来"));
  // Each attempt's first wait, as published (a guard's wait may follow it).
  QList<std::pair<int, std::chrono::microseconds>> waits;
  // Records the wait of each attempt once, as dueAt minus now, skipping later snapshots that
  // repeat the same attempt.
  auto watching = service().changes([&](const ConnectionSnapshot& s) {
    if (s.reconnectWait && (waits.isEmpty() || waits.last().first != s.reconnectWait->attempt)) {
      waits.append({s.reconnectWait->attempt, s.reconnectWait->dueAt - h.fake.now()});
    }
  });
  drop();
  EXPECT_EQ(service().snapshot().phase, Phase::connecting);
  h.advance(10min);
  // One user connect plus three failed tries.
  EXPECT_EQ(starts(), 4);
  // Waits triple from try to try: 5 s, then 15 s, then 45 s.
  EXPECT_EQ(waits, (QList<std::pair<int, std::chrono::microseconds>>{{1, 5s}, {2, 15s}, {3, 45s}}));
  EXPECT_TRUE(h.logged(q("auto-reconnect: give up (tried 3 times)")));
  const auto snapshot = service().snapshot();
  ASSERT_TRUE(snapshot.failure);
  // After the last try, the published failure is the suspension, not the last start error.
  EXPECT_EQ(snapshot.failure->code(), FailureCode::autoReconnectSuspended);
  EXPECT_EQ(snapshot.failure->message(), q("已暂停自动重连：隧道在短时间内被系统反复中断。请手动重新连接。"));
  EXPECT_EQ(snapshot.phase, Phase::off);
  EXPECT_FALSE(snapshot.reconnectWait);
  EXPECT_EQ(h.tunnel.startRequests.last().reason, StartReason::autoReconnect);
}

TEST_F(ConnectionDropsTest, TriesSurviveAShortUpTimeAndResetAfter60sStable) {
  connected();
  drop();
  // The first try is due at 5 s and comes up within these 10 s.
  h.advance(10s);  // the first try comes up
  ASSERT_EQ(service().snapshot().phase, Phase::on);
  EXPECT_EQ(starts(), 2);
  drop();
  ASSERT_TRUE(service().snapshot().reconnectWait);
  // That try was up only about 5 s, short of the 60 s that resets the count, so the next drop
  // continues with attempt 2 at 15 s.
  EXPECT_EQ(service().snapshot().reconnectWait->attempt, 2);
  EXPECT_TRUE(h.logged(q("auto-reconnect: attempt 2/3 in 15s")));
  h.advance(40s);  // up again, after the guard's wait
  ASSERT_EQ(service().snapshot().phase, Phase::on);
  // Over 60 s of stable up time resets the tries, so the next drop starts again at attempt 1.
  h.advance(61s);
  EXPECT_TRUE(h.logged(q("auto-reconnect: stable for 60s, tries reset")));
  drop();
  ASSERT_TRUE(service().snapshot().reconnectWait);
  EXPECT_EQ(service().snapshot().reconnectWait->attempt, 1);
}

TEST_F(ConnectionDropsTest, NoTryWhenThePreferenceIsOffThePlanIsBlockedOrNothingToConnectTo) {
  struct Case {
    const char* name;
    std::function<void(test_support::RuntimeHarness&)> set;
    FailureCode code;
    const char* line;
  };
  // Each set hook runs after the tunnel is found up and before it drops, so the condition holds
  // when the drop is judged. No start is expected because no user connect ran.
  const Case cases[] = {
      {"preference off", [](RuntimeHarness& h) { h.store->setBool(q("movaro.network.autoReconnect"), false); },
       FailureCode::tunnelDroppedBySystem, "auto-reconnect: disabled by preference"},
      {"plan blocked with a failure", [](RuntimeHarness& h) { h.planBlocked = true; }, FailureCode::kernelFatal,
       "auto-reconnect: plan expired / exhausted, stop"},
      {"no connection target", [](RuntimeHarness& h) { h.source->empty = true; }, FailureCode::coreCrashed,
       "auto-reconnect: no connection target, stop"},
  };
  for (const Case& c : cases) {
    RuntimeHarness h;
    h.tunnel.goUp(q("Tokyo"));
    auto& service = h.buildService();
    h.advance(2s);
    c.set(h);
    h.tunnel.goDown(MovaroFailure(c.code));
    h.advance(2min);
    EXPECT_TRUE(h.logged(q(c.line))) << c.name;
    EXPECT_EQ(h.tunnel.callCount(q("start")), 0) << c.name;
    EXPECT_EQ(service.snapshot().phase, Phase::off) << c.name;
  }
  // The preference is read typed: a text is no "off".
  RuntimeHarness h;
  // A string "false" under the preference key is not read as a bool, so auto-reconnect stays on:
  // one try, and the tunnel is up 10 s later.
  h.store->setString(q("movaro.network.autoReconnect"), q("false"));
  h.tunnel.goUp(q("Tokyo"));
  auto& service = h.buildService();
  h.advance(2s);
  h.tunnel.goDown(MovaroFailure(FailureCode::tunnelDroppedBySystem));
  h.advance(10s);
  EXPECT_EQ(h.tunnel.callCount(q("start")), 1);
  EXPECT_EQ(service.snapshot().phase, Phase::on);
}

TEST_F(ConnectionDropsTest, TheGuardGivesUpAfterFiveStartsAndStaysQuietAfterARestart) {
  const qint64 now = h.fake.now().toMillisSinceEpoch();
  // Seeds the guard's ledger with five auto starts 500 s to 100 s ago, all inside its 600 s
  // window, so the next auto start is refused.
  h.store->setString(q("movaro.reconnect.autoStartsMs"),
                     QStringLiteral("[%1,%2,%3,%4,%5]")
                         .arg(now - 500000)
                         .arg(now - 400000)
                         .arg(now - 300000)
                         .arg(now - 200000)
                         .arg(now - 100000));
  h.tunnel.goUp(q("Tokyo"));
  build();
  h.advance(2s);
  drop();
  h.advance(6s);
  EXPECT_TRUE(h.logged(q("auto-reconnect: give up (guard: 5 auto starts within 600s)")));
  // The refusal also persists a suppressed flag that outlives the service.
  EXPECT_EQ(h.store->getBool(q("movaro.reconnect.suppressed")), true);
  EXPECT_EQ(starts(), 0);
  int paused = 0;
  for (const auto& i : incidents) paused += std::holds_alternative<ReconnectPausedIncident>(i) ? 1 : 0;
  // Exactly one paused incident is expected for the refusal.
  EXPECT_EQ(paused, 1);
  EXPECT_EQ(service().snapshot().failure->code(), FailureCode::autoReconnectSuspended);

  // A restart: the suppression holds, without a second incident, even once the window emptied.
  h.service.reset();
  incidents.clear();
  h.fake.jumpWallClock(1h);
  h.tunnel.goUp(q("Tokyo"));
  build();
  h.advance(2s);
  drop();
  h.advance(6s);
  // The ledger is now empty (0 starts), yet the persisted flag still refuses the try, and the line
  // is logged exactly once.
  EXPECT_EQ(count("auto-reconnect: give up (guard: 0 auto starts within 600s)"), 1);
  EXPECT_EQ(starts(), 0);
  for (const auto& i : incidents) EXPECT_FALSE(std::holds_alternative<ReconnectPausedIncident>(i));
}

TEST_F(ConnectionDropsTest, AUserConnectClearsTheGuardBeforeTheNetworkCheck) {
  // Seeds both guard keys as if a suppression were in force.
  h.store->setString(q("movaro.reconnect.autoStartsMs"), q("[1]"));
  h.store->setBool(q("movaro.reconnect.suppressed"), true);
  build();
  // Holds the network check for 2 s, so after 1 s the connect is still inside it.
  h.tunnel.pause = [this](QString op) -> QCoro::Task<> {
    if (op == q("currentNetwork")) co_await h.fake.delay(2s);
  };
  Started<void> run(service().connect(StartReason::user));
  h.advance(1s);
  ASSERT_EQ(h.tunnel.callCount(q("currentNetwork")), 1);
  // Both keys are already gone while the network check is pending, so the user connect clears the
  // guard first.
  EXPECT_FALSE(h.store->getString(q("movaro.reconnect.autoStartsMs")));
  EXPECT_FALSE(h.store->getBool(q("movaro.reconnect.suppressed")));
}

TEST_F(ConnectionDropsTest, AStaleStopErrorAfterAConfirmedStopIsNoDrop) {
  connected();
  // The tunnel keeps reporting a kill as its last error even after the user's stop.
  h.tunnel.stopScript.lastError = MovaroFailure(FailureCode::coreKilled);
  Started<bool> stopping(service().disconnect(StopReason::user));
  h.advance(2s);
  ASSERT_TRUE(stopping.done());
  EXPECT_TRUE(stopping.take());
  EXPECT_TRUE(h.logged(q("tunnel down (requested)")));
  // The stop is confirmed and logged as requested, so that stale error leaves no note and no
  // reconnect follows (one start only).
  EXPECT_FALSE(service().snapshot().note);
  h.advance(1min);
  EXPECT_EQ(starts(), 1);
}

// The harness's store, holding the next write of one key until released.
class HeldStore final : public KeyValueStore {
 public:
  // Only holds a reference, so the inner store must outlive this wrapper.
  explicit HeldStore(KeyValueStore& inner) : inner_(inner) {}
  // When set, the next write to this key is parked until release(); reads and removes always pass
  // straight to the inner store.
  std::optional<QString> holdKey;
  int held() const { return static_cast<int>(held_.size()); }
  void release() {
    // Empties held_ before completing, so writes resumed by the completions never see the vector
    // being iterated.
    auto held = std::exchange(held_, {});
    for (auto& completer : held) completer.complete();
  }

  std::optional<bool> getBool(const QString& key) const override { return inner_.getBool(key); }
  std::optional<qint64> getInt(const QString& key) const override { return inner_.getInt(key); }
  std::optional<QString> getString(const QString& key) const override { return inner_.getString(key); }
  QCoro::Task<> setBool(QString key, bool value) override {
    // A held write reaches the inner store only after release, so reads return the old value
    // meanwhile.
    co_await hold(key);
    co_await inner_.setBool(key, value);
  }
  QCoro::Task<> setInt(QString key, qint64 value) override {
    co_await hold(key);
    co_await inner_.setInt(key, value);
  }
  QCoro::Task<> setString(QString key, QString value) override {
    co_await hold(key);
    co_await inner_.setString(key, value);
  }
  QCoro::Task<> remove(QString key) override { co_await inner_.remove(key); }

 private:
  QCoro::Task<> hold(const QString& key) {
    // holdKey is cleared on the first match, so only one write is held and later writes to the
    // same key pass through.
    if (holdKey != key) co_return;
    holdKey.reset();
    held_.emplace_back();
    const SharedFuture<void> released = held_.back().future();
    co_await released;
  }
  KeyValueStore& inner_;
  std::vector<Completer<void>> held_;
};

class ReconnectEpisodeTest : public ConnectionFixture {
 protected:
  // Wraps the harness store; the service built below writes through this wrapper.
  ReconnectEpisodeTest() : store(*h.store) {}
  // store is destroyed before the base fixture's harness, so the service that references it has to
  // go first.
  ~ReconnectEpisodeTest() override { h.service.reset(); }

  // Up, then dropped, with the first try's admission held by the store.
  DefaultConnectionService& droppedWithHeldAdmission() {
    h.buildCalibrator();
    // Built by hand rather than through the harness so that the HeldStore, not the plain store, is
    // the service's store.
    h.service = std::make_unique<DefaultConnectionService>(
        DefaultConnectionService::Dependencies{*h.calibrator, *h.source, h.log, h.clock, h.tunnel, store, h.fake},
        RoutingMode::rule, [] { return false; }, [] { return TunnelMethod::tun; });
    h.tunnel.goUp(q("Tokyo"));
    h.advance(2s);
    // From here the next write to the guard's auto-starts key, the first try's admission, is
    // parked.
    store.holdKey = ReconnectGuardLedger::kAutoStartsKey;
    h.tunnel.goDown(MovaroFailure(FailureCode::tunnelDroppedBySystem));
    // 6 s covers the 5 s wait before the first try plus a beat, so the admission is already
    // waiting on the store.
    h.advance(6s);
    EXPECT_EQ(store.held(), 1);
    return *h.service;
  }

  HeldStore store;
};

TEST_F(ReconnectEpisodeTest, AFiringWhoseConnectIsRefusedEndsItsEpisode) {
  auto& service = droppedWithHeldAdmission();
  // The tunnel starts moving by itself meanwhile, so the try's connect is refused.
  h.tunnel.report = TunnelStatusReport{TunnelState::connecting};
  h.advance(1s);
  store.release();
  h.advance(0s);
  h.tunnel.goDown();
  h.advance(1s);
  // The refused try ends its episode: the tunnel is off with no new wait and no start.
  EXPECT_EQ(service.snapshot().phase, Phase::off);
  EXPECT_FALSE(service.snapshot().reconnectWait);
  EXPECT_EQ(h.tunnel.callCount(q("start")), 0);
}

TEST_F(ReconnectEpisodeTest, AResumedAdmissionActsOnlyForItsOwnEpisode) {
  auto& service = droppedWithHeldAdmission();
  // The user connects meanwhile, which ends that episode; the tunnel drops again: a new one.
  Started<void> run(service.connect(StartReason::user));
  h.advance(3s);
  ASSERT_EQ(service.snapshot().phase, Phase::on);
  h.tunnel.goDown(MovaroFailure(FailureCode::tunnelDroppedBySystem));
  h.advance(1s);
  const auto wait = service.snapshot().reconnectWait;
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->attempt, 1);

  store.release();
  h.advance(0s);
  // The released admission belonged to the ended episode, so it starts nothing (the one start is
  // the user's) and leaves the new wait unchanged.
  EXPECT_EQ(h.tunnel.callCount(q("start")), 1);
  EXPECT_EQ(service.snapshot().reconnectWait, wait);
  // The new episode's own try still goes, after the guard's wait.
  h.advance(20s);
  // The new episode's own try still runs within 20 s, after its 5 s wait and the guard's wait.
  EXPECT_EQ(h.tunnel.callCount(q("start")), 2);
}

}  // namespace
}  // namespace movaro
