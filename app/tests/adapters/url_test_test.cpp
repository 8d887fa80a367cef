/*
 * Runs the URL tests of MacTunnelPlatform against a real engine process at MOVARO_CORE_PATH. The
 * native bridge is scripted to point at it, and local TCP endpoints serve as nodes. Real time
 * drives the child processes while virtual time on a FakeScheduler drives the platform's
 * deadlines, so tests pump the Qt event loop with pumpUntil and advance fake to fire timers. The
 * suite becomes child subreaper so that liveEngines can count every leftover engine through /proc,
 * and the fixture destructor requires that none remain. Variables set in env reach each engine and
 * can make it hang, omit its closing line, or hold its output open.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <map>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>
#include <nlohmann/json.hpp>

#include "adapter_fixture.h"
#include "core/async/qt_scheduler.h"
#include "loopback.h"
#include "platform/core_process.h"
#include "platform/macos/mac_tunnel_platform.h"
#include "printers.h"

namespace movaro {
namespace {

using channels::Value;
using test_support::launch;
using test_support::PeerAnswer;
using test_support::runUntilDone;
using Json = nlohmann::ordered_json;

QString t(const char* text) {
  return QString::fromUtf8(text);
}

// Engine processes left behind: children of this test (the test is their subreaper, so
// grandchildren come here too) named movaro-core. Zombies have ended; they are not reaped here,
// since a zombie may be a child that Qt has yet to reap itself.
int liveEngines() {
  int live = 0;
  // Each numeric entry under /proc is a process; its stat line gives the command name, the state
  // and the parent pid.
  const QStringList pids = QDir(t("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& name : pids) {
    bool numeric = false;
    name.toInt(&numeric);
    if (!numeric) continue;
    QFile stat(t("/proc/") + name + t("/stat"));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromUtf8(stat.readAll());
    // The command name sits in parentheses and may contain spaces or parentheses itself, so the
    // last closing parenthesis ends it. For example, from "123 (movaro-core) S 456 ..." the code
    // takes state S and parent 456.
    const qsizetype open = text.indexOf(u'(');
    const qsizetype close = text.lastIndexOf(u')');
    if (open < 0 || close < 0) continue;
    const QString comm = text.mid(open + 1, close - open - 1);
    const QStringList rest = text.mid(close + 2).split(u' ');
    if (rest.size() < 2 || comm != t("movaro-core") || rest[1].toInt() != ::getpid()) continue;
    // States Z (zombie) and X (dead) are not counted as live.
    if (rest[0] == t("Z") || rest[0] == t("X")) continue;
    ++live;
  }
  return live;
}

// Runs the event loop in real time (virtual time stands still) until `done` or the guard passes.
template <typename Done>
bool pumpUntil(Done done, std::chrono::milliseconds guard = std::chrono::seconds(20)) {
  QtScheduler clock;
  // limit is in microseconds on the real monotonic clock, 20 s after the start by default.
  const std::int64_t limit = clock.monotonicMicros() + std::chrono::microseconds(guard).count();
  while (!done()) {
    if (clock.monotonicMicros() > limit) return false;
    // Each pass processes events for up to 20 ms and then sleeps 5 ms, so the loop does not spin
    // while the child runs.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

bool noEnginesLeft(std::chrono::milliseconds guard = std::chrono::seconds(20)) {
  return pumpUntil([] { return liveEngines() == 0; }, guard);
}

class UrlTest : public ::testing::Test {
 protected:
  // PR_SET_CHILD_SUBREAPER re-parents orphaned descendants to this process, so the parent-pid test
  // in liveEngines also sees engines whose launcher exited.
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  UrlTest() {
    // corePath points at the test engine, and start and urltestCancel answer true so the connected
    // and cancel paths go ahead.
    peer.script("bridge/vpn", "corePath", PeerAnswer::ok(MOVARO_CORE_PATH));
    peer.script("bridge/vpn", "start", PeerAnswer::ok(true));
    peer.script("bridge/vpn", "urltestCancel", PeerAnswer::ok(true));
  }
  ~UrlTest() override {
    EXPECT_TRUE(noEnginesLeft());
    // Let the runs see their processes' exits while the scheduler still exists.
    pumpUntil([] { return false; }, std::chrono::milliseconds(200));
  }

  // This launcher is handed to the platform; it layers env over the system environment so the
  // switches of each test reach the engine.
  QCoro::Task<std::unique_ptr<CoreProcess>> startEngine(QString executable, QStringList arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : env) environment.insert(name, value);
    co_return co_await CoreProcess::start(executable, arguments, environment);
  }

  // Three nodes: one whose port is open, one whose port is closed, one chained through the first.
  QString config() const {
    Json outbounds = Json::array();
    outbounds.push_back(
        {{"type", "trojan"}, {"name", "up"}, {"server", "127.0.0.1"}, {"server_port", open.port()}});
    outbounds.push_back(
        {{"type", "trojan"}, {"name", "down"}, {"server", "127.0.0.1"}, {"server_port", closed}});
    outbounds.push_back({{"type", "vless"},
                         {"name", "chained"},
                         {"server", "192.0.2.1"},
                         {"server_port", 1},
                         {"detour", "up"}});
    outbounds.push_back({{"type", "direct"}, {"tag", "DIRECT"}});
    Json root = {
        {"connect_timeout_ms", 2000},
        {"outbounds", outbounds},
        {"groups", Json::array({{{"name", "proxy"}, {"outbounds", {"up", "down", "chained", "DIRECT"}}}})}};
    return QString::fromStdString(root.dump());
  }

  // These helpers are cheap enough to be called over and over inside pumpUntil conditions.
  PreconnectUrlTestProgress poll() { return runUntilDone(platform.pollPreconnectUrlTest(), fake); }
  bool preconnectDone() { return poll().done; }
  QString setup() { return runUntilDone(platform.preconnectUrlTestSetup(), fake); }

  std::map<QString, QString> env;
  standin::testing::TcpListener open;
  // closed is a port with no listener, so dialing it is refused.
  int closed = standin::testing::closedTcpPort();
  channels::MessengerPair pair;
  FakeScheduler fake;
  test_support::ScriptedPeer peer{pair.native(), {"bridge/vpn"}};
  // The launcher lambda captures this, so every engine start goes through startEngine and sees the
  // current env.
  MacTunnelPlatform platform{pair.app(), fake, [this](QString executable, QStringList arguments) {
                               return startEngine(executable, arguments);
                             }};
};

TEST_F(UrlTest, PreconnectReportsDelaysReasonsAndSetup) {
  // Before any run, setup reports that nothing was started, and poll reports done with no results.
  EXPECT_EQ(setup(), t("movaro-core subprocess (not started)"));
  EXPECT_EQ(poll(), (PreconnectUrlTestProgress{{}, true}));
  // The clock offset of -1500 ms is passed to the engine and echoed both in setup and on the last
  // line of the environment report.
  runUntilDone(platform.startPreconnectUrlTest(PreconnectUrlTestRequest{config(), false, -1500}), fake);
  ASSERT_TRUE(pumpUntil([&] { return preconnectDone(); }));
  ASSERT_TRUE(pumpUntil([&] { return setup().contains(t("exit=")); }));
  const auto results = poll().results;
  EXPECT_GE(results.value(t("up")), 1);
  EXPECT_GE(results.value(t("chained")), 1);
  // The -1 default would show a missing entry, so down must be present with delay 0. Its reason is
  // the refusal text, and nodes that succeeded have no reason.
  EXPECT_EQ(results.value(t("down"), -1), 0);
  const auto reasons = runUntilDone(platform.preconnectUrlTestReasons(), fake);
  EXPECT_EQ(reasons.value(t("down")), t("connection refused"));
  EXPECT_FALSE(reasons.contains(t("up")));
  // setup shows the arguments with the configuration hidden, followed by the node count and the
  // exit code.
  EXPECT_EQ(setup(),
            t("movaro-core subprocess -urltest -c <config> -clock-offset-ms -1500; total=3; exit=0"));
  const QStringList environment = runUntilDone(platform.environmentReport(), fake);
  EXPECT_EQ(environment.last(), t("时钟偏差: -1500ms（正 = 本机慢）"));
}

TEST_F(UrlTest, MissingEngineAndUnstartableEngineAreFailures) {
  // A null corePath fails as coreMissing. A path that cannot be launched fails as
  // platformCallFailed, with the launch error in detail.
  peer.script("bridge/vpn", "corePath", PeerAnswer::ok(nullptr));
  try {
    runUntilDone(platform.startPreconnectUrlTest(PreconnectUrlTestRequest{config()}), fake);
    ADD_FAILURE() << "no failure";
  } catch (const MovaroFailure& failure) {
    EXPECT_EQ(failure, MovaroFailure(FailureCode::coreMissing, QString(),
                                     t("urltest: 内核文件缺失，请重新安装沐岚。")));
  }
  peer.script("bridge/vpn", "corePath", PeerAnswer::ok("/nonexistent/movaro-core"));
  try {
    runUntilDone(platform.startPreconnectUrlTest(PreconnectUrlTestRequest{config()}), fake);
    ADD_FAILURE() << "no failure";
  } catch (const MovaroFailure& failure) {
    EXPECT_EQ(failure.code(), FailureCode::platformCallFailed);
    EXPECT_EQ(failure.message(), t("测速没能开始"));
    EXPECT_TRUE(failure.detail()->startsWith(t("urltest: 起不来 movaro-core：")))
        << failure.detail()->toStdString();
  }
}

TEST_F(UrlTest, CancelKillsTheRunAndKeepsItForPolls) {
  // MOVARO_CORE_TEST_HANG keeps the engine running until it is killed.
  env[t("MOVARO_CORE_TEST_HANG")] = t("1");
  runUntilDone(platform.startPreconnectUrlTest(PreconnectUrlTestRequest{config()}), fake);
  ASSERT_TRUE(pumpUntil([] { return liveEngines() == 1; }));
  EXPECT_FALSE(preconnectDone());
  runUntilDone(platform.cancelPreconnectUrlTest(), fake);
  ASSERT_TRUE(pumpUntil([&] { return preconnectDone(); }));
  // After a cancel the run reads as done, and setup ends with the cancel note and exit=-9.
  EXPECT_TRUE(setup().endsWith(t("; cancelled; exit=-9"))) << setup().toStdString();
}

TEST_F(UrlTest, TheHardLimitKillsAHungRun) {
  env[t("MOVARO_CORE_TEST_HANG")] = t("1");
  runUntilDone(platform.startPreconnectUrlTest(PreconnectUrlTestRequest{config()}), fake);
  ASSERT_TRUE(pumpUntil([] { return liveEngines() == 1; }));
  // The hard limit is 120 s of virtual time: at 119 s the engine still runs, and one more second
  // kills it. setup then notes the hard limit and no cancel.
  fake.advance(std::chrono::seconds(119));
  test_support::drainEvents();
  EXPECT_FALSE(preconnectDone());
  EXPECT_EQ(liveEngines(), 1);
  fake.advance(std::chrono::seconds(1));
  ASSERT_TRUE(pumpUntil([&] { return preconnectDone(); }));
  EXPECT_TRUE(setup().contains(t("; killed (hard limit)"))) << setup().toStdString();
  EXPECT_FALSE(setup().contains(t("; cancelled")));
}

TEST_F(UrlTest, ARunWithoutItsClosingLineIsDoneWhenItFinishes) {
  // Without its closing line, the run counts as done once the process exits, and all three results
  // are kept.
  env[t("MOVARO_CORE_TEST_NO_DONE")] = t("1");
  runUntilDone(platform.startPreconnectUrlTest(PreconnectUrlTestRequest{config()}), fake);
  ASSERT_TRUE(pumpUntil([&] { return preconnectDone(); }));
  EXPECT_EQ(poll().results.size(), 3);
  EXPECT_EQ(setup(), t("movaro-core subprocess -urltest -c <config>; exit=0"));
}

TEST_F(UrlTest, OutputHeldOpenAfterTheExitFinishesTwoSecondsLater) {
  env[t("MOVARO_CORE_TEST_NO_DONE")] = t("1");
  // With output held open 3 s after exit, the run finishes 2 s of virtual time after the exit:
  // 1999 ms is too early and 2000 ms is enough.
  env[t("MOVARO_CORE_TEST_HOLD_OUTPUT_SEC")] = t("3");
  runUntilDone(platform.startPreconnectUrlTest(PreconnectUrlTestRequest{config()}), fake);
  ASSERT_TRUE(pumpUntil([&] { return setup().contains(t("exit=0")); }));
  EXPECT_FALSE(preconnectDone());
  fake.advance(std::chrono::milliseconds(1999));
  test_support::drainEvents();
  EXPECT_FALSE(preconnectDone());
  fake.advance(std::chrono::milliseconds(1));
  test_support::drainEvents();
  EXPECT_TRUE(preconnectDone());
  EXPECT_EQ(poll().results.size(), 3);
}

TEST_F(UrlTest, OverlappingStartsLeaveOneRunThatACancelReaches) {
  env[t("MOVARO_CORE_TEST_HANG")] = t("1");
  runUntilDone(platform.corePath(), fake);
  auto first = launch(platform.startPreconnectUrlTest(PreconnectUrlTestRequest{config()}));
  // Both starts overlap; once both return, a single cancel must leave no engine alive, so only one
  // run survives.
  auto second = launch(platform.startPreconnectUrlTest(PreconnectUrlTestRequest{config()}));
  ASSERT_TRUE(pumpUntil([&] { return first.done() && second.done(); }));
  first.take();
  second.take();
  runUntilDone(platform.cancelPreconnectUrlTest(), fake);
  EXPECT_TRUE(noEnginesLeft());
}

TEST_F(UrlTest, SingleNodeTestMeasuresTheCutConfiguration) {
  // start hands over the configuration that single-node tests cut down to one node and its chain.
  runUntilDone(platform.start(TunnelStartRequest{config()}), fake);
  auto one = launch(platform.connectedUrlTestOne(t("chained")));
  ASSERT_TRUE(pumpUntil([&] { return one.done(); }));
  const std::optional<int> delay = one.take();
  ASSERT_TRUE(delay);
  EXPECT_GE(*delay, 1);
  auto down = launch(platform.connectedUrlTestOne(t("down")));
  ASSERT_TRUE(pumpUntil([&] { return down.done(); }));
  EXPECT_EQ(down.take(), 0);
  // An unknown tag gives nullopt, while the refused node gives 0.
  EXPECT_EQ(runUntilDone(platform.connectedUrlTestOne(t("nowhere")), fake), std::nullopt);
}

TEST_F(UrlTest, SupersededCancelledOrTooSlowSingleNodeTestsGiveNone) {
  env[t("MOVARO_CORE_TEST_HANG")] = t("1");
  runUntilDone(platform.start(TunnelStartRequest{config()}), fake);
  auto first = launch(platform.connectedUrlTestOne(t("up")));
  ASSERT_TRUE(pumpUntil([] { return liveEngines() == 1; }));
  // A second test of the same node supersedes the first, which returns nullopt, and only one
  // engine stays alive.
  auto second = launch(platform.connectedUrlTestOne(t("up")));
  ASSERT_TRUE(pumpUntil([&] { return first.done(); }));
  EXPECT_EQ(first.take(), std::nullopt);
  ASSERT_TRUE(pumpUntil([] { return liveEngines() == 1; }));

  // Cancelling ends the second test with nullopt and leaves no engine.
  runUntilDone(platform.cancelConnectedUrlTest(), fake);
  ASSERT_TRUE(pumpUntil([&] { return second.done(); }));
  EXPECT_EQ(second.take(), std::nullopt);
  EXPECT_TRUE(noEnginesLeft());

  auto slow = launch(platform.connectedUrlTestOne(t("up")));
  // Its hard limit and its 35 s wait are both set.
  ASSERT_TRUE(pumpUntil([&] { return fake.pendingTimerCount() == 2; }));
  // The wait of a single-node test is 35 s of virtual time: at 34 s the test is still pending, and
  // at 35 s it gives nullopt.
  fake.advance(std::chrono::seconds(34));
  test_support::drainEvents();
  EXPECT_FALSE(slow.done());
  fake.advance(std::chrono::seconds(1));
  ASSERT_TRUE(pumpUntil([&] { return slow.done(); }));
  EXPECT_EQ(slow.take(), std::nullopt);
}

}  // namespace
}  // namespace movaro
