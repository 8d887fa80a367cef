/*
 * Unit tests for TunnelWatch with every hook replaced by WatchRig. The kernel log is a string the
 * test sets, background jobs queue until runScans(), main-thread jobs run at once, and fatal stops
 * wait for the test to call their completion. The helper states fed to observe() decide whether an
 * end counts as a drop, which dropReason then explains from the log. Scans of a running tunnel use
 * silentFatalReason to find a dead tunnel and stop it. willStop, resetForStart and startAnswered
 * tell the watch about stops and starts the user asked for.
 */
#include <gtest/gtest.h>

#include "HelperTestSupport.h"
#include "TunnelWatch.h"

namespace movaro::runner::testing {
namespace {

using namespace std::chrono_literals;
using S = HelperState;

// The helperExited reason quotes this path.
const QString kSocket = QStringLiteral("/L/run/helper.sock");

// The watch with its surroundings in the test's hands: background scans wait in a list until
// the test runs them, a fatal stop waits for the test's answer.
struct WatchRig {
  WatchRig() {
    TunnelWatch::Hooks h;
    h.socketPath = kSocket;
    // Counts reads so a test can tell how many scans actually ran.
    h.readKernelLogTail = [this] {
      ++logReads;
      return kernelLog;
    };
    h.inBackground = [this](std::function<void()> job) { background.push_back(std::move(job)); };
    // Main-thread jobs run inline and isMainThread always says yes, so only the queued scans and
    // the fatal stops are deferred.
    h.onMain = [](std::function<void()> job) { job(); };
    h.stopAfterFatal = [this](std::function<void(bool, std::optional<QString>)> done) { fatalStops.push_back(std::move(done)); };
    h.isMainThread = [] { return true; };
    h.log = [this](const QString& line) { logs.push_back(line); };
    watch = std::make_unique<TunnelWatch>(std::move(h), clock);
  }
  // The queue is moved out first, so any job queued while these run waits for the next call.
  void runScans() {
    auto jobs = std::move(background);
    background.clear();
    for (auto& j : jobs) j();
  }
  void observe(std::initializer_list<S> states) {
    for (const auto s : states) watch->observe(s);
  }

  FakeHelperClock clock;
  std::optional<QString> kernelLog;
  int logReads = 0;
  std::vector<std::function<void()>> background;
  std::vector<std::function<void(bool, std::optional<QString>)>> fatalStops;
  std::vector<QString> logs;
  std::unique_ptr<TunnelWatch> watch;
};

// Joins the items as a log file holds them, each ending in a newline.
QString lines(std::initializer_list<QString> items) {
  QString out;
  for (const auto& l : items) out += l + u'\n';
  return out;
}

// After willStop, disconnecting then disconnected is the expected end: no reason and no log line.
TEST(TunnelWatch, AStopAskedForIsNoDrop) {
  WatchRig rig;
  rig.observe({S::connecting, S::connected});
  rig.watch->willStop();
  rig.observe({S::disconnecting, S::disconnected});
  EXPECT_EQ(rig.watch->lastError(), QString());
  EXPECT_TRUE(rig.logs.empty());
}

// An end counts as a drop only after connected or connecting. Starting from disconnected never
// does, even with a panic line in the log. Reasons are trimmed of surrounding whitespace, and text
// before a fatal marker such as a time stamp is dropped. A silent marker line is cut to start at
// tun: when it has one and is kept whole otherwise. The newest matching line wins.
TEST(TunnelWatch, DropsAndTheirReasons) {
  struct Case {
    const char* name;
    std::vector<S> states;
    std::optional<QString> log;
    QString expected;
  };
  const std::vector<Case> cases{
      {"helper gone", {S::connected, S::unreachable}, std::nullopt,
       QStringLiteral("helperExited|连接服务进程不在了（/L/run/helper.sock 连不上）")},
      {"fatal marker after a time", {S::connected, S::disconnected},
       lines({QStringLiteral("10:00:00 阶段 ready"), QStringLiteral("10:00:01 服务退出: listen tcp: address in use  ")}),
       QStringLiteral("fatal|服务退出: listen tcp: address in use")},
      {"silent marker with tun:", {S::connecting, S::disconnected},
       lines({QStringLiteral("10:00 (隧道回程已死) tun: 回程读取失败 \t ")}), QStringLiteral("fatal|tun: 回程读取失败")},
      {"silent marker without tun:", {S::connecting, S::disconnected},
       lines({QStringLiteral("\t x (隧道入站黑洞) 入站没有包 ")}), QStringLiteral("fatal|x (隧道入站黑洞) 入站没有包")},
      {"the newest line wins", {S::connected, S::disconnected},
       lines({QStringLiteral("panic: old"), QStringLiteral("启动失败: new")}), QStringLiteral("fatal|启动失败: new")},
      {"no reason in the log", {S::connected, S::disconnected}, lines({QStringLiteral("阶段 ready")}),
       QStringLiteral("dropped|内核进程退出，日志里没有写原因")},
      {"no log at all", {S::connected, S::disconnected}, std::nullopt, QStringLiteral("dropped|内核进程退出，日志里没有写原因")},
      {"never running", {S::disconnected, S::unreachable}, lines({QStringLiteral("panic: x")}), QString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchRig rig;
    rig.kernelLog = c.log;
    for (const auto s : c.states) rig.watch->observe(s);
    EXPECT_EQ(rig.watch->lastError(), c.expected);
    // A drop also writes one log line: a fixed prefix followed by the same reason.
    if (c.expected.isEmpty()) {
      EXPECT_TRUE(rig.logs.empty());
    } else {
      ASSERT_FALSE(rig.logs.empty());
      EXPECT_EQ(rig.logs.back(), QStringLiteral("[Movaro] 隧道不是用户断开的:") + c.expected);
    }
    // The drop is reported once; the next answers keep the reason.
    rig.observe({S::disconnected, S::disconnected});
    EXPECT_EQ(rig.watch->lastError(), c.expected);
  }
}

TEST(TunnelWatch, HowFarBackTheLogIsRead) {
  QStringList log{QStringLiteral("服务退出: too old"), QStringLiteral("(隧道回程黑洞) tun: deep")};
  for (int i = 0; i < 198; ++i) log << QStringLiteral("noise %1").arg(i);
  // The fatal marker is the 200th line from the end, the silent one the 199th: the drop report
  // looks at 60 lines only, the dead-tunnel scan at 200.
  const auto text = log.join(u'\n') + u'\n';
  EXPECT_EQ(TunnelWatch::dropReason(text), QStringLiteral("dropped|内核进程退出，日志里没有写原因"));
  EXPECT_EQ(TunnelWatch::silentFatalReason(text), QStringLiteral("tun: deep"));
  EXPECT_EQ(TunnelWatch::silentFatalReason(QStringLiteral("(隧道回程黑洞) tun: deep\n") + QStringLiteral("noise\n").repeated(200)),
            std::nullopt);

  // The marker followed by 60 noise lines is 61st from the end, outside the 60-line window.
  // Removing the last noise line makes it 60th, inside.
  QStringList drop{QStringLiteral("panic: sixty-first")};
  for (int i = 0; i < 60; ++i) drop << QStringLiteral("noise");
  EXPECT_EQ(TunnelWatch::dropReason(drop.join(u'\n')), QStringLiteral("dropped|内核进程退出，日志里没有写原因"));
  drop.removeLast();
  EXPECT_EQ(TunnelWatch::dropReason(drop.join(u'\n')), QStringLiteral("fatal|panic: sixty-first"));
}

TEST(TunnelWatch, ReasonsAreCutToTwoHundredCharacters) {
  // "é" as e and a combining accent: 300 characters, 600 UTF-16 units.
  const auto accents = QStringLiteral("e\u0301").repeated(300);
  const auto reason = TunnelWatch::dropReason(QStringLiteral("fatal error: ") + accents);
  // The cut counts characters, taking e plus its accent as one. "fatal error: " is 13 of the 200,
  // which leaves 187 accented letters; the fatal| prefix is not counted.
  EXPECT_EQ(reason, QStringLiteral("fatal|fatal error: ") + QStringLiteral("e\u0301").repeated(187));
}

// A connected answer starts a scan only if none ran in the last 5 s and none is queued. So there
// is one at 0 s, none at 2 s, and one at 5 s, and the second answer at 5 s adds nothing. That
// makes two log reads in total, and no fatal stop since the log holds no dead-tunnel marker.
TEST(TunnelWatch, ScansAtMostEveryFiveSeconds) {
  WatchRig rig;
  rig.kernelLog = lines({QStringLiteral("阶段 ready")});
  rig.observe({S::connected});
  EXPECT_EQ(rig.background.size(), 1u);
  rig.runScans();
  rig.clock.advance(2s);
  rig.observe({S::connected});
  EXPECT_TRUE(rig.background.empty());
  rig.clock.advance(3s);
  rig.observe({S::connected, S::connected});
  EXPECT_EQ(rig.background.size(), 1u) << "one more scan, and none while it is in flight";
  rig.runScans();
  EXPECT_TRUE(rig.fatalStops.empty());
  EXPECT_EQ(rig.logReads, 2);
}

// A scan that finds a dead-tunnel marker records the reason and asks for a stop at once. From then
// on no scans start. The stop's own disconnect still reports the scanned reason rather than the
// newer fatal line now in the log.
TEST(TunnelWatch, DeadTunnelIsStoppedAndTheReasonSurvivesTheStop) {
  WatchRig rig;
  rig.kernelLog = lines({QStringLiteral("10:00 tun: 回程读取一直失败 (隧道回程已死)")});
  rig.observe({S::connected});
  rig.runScans();
  ASSERT_EQ(rig.fatalStops.size(), 1u);
  EXPECT_EQ(rig.watch->lastError(), QStringLiteral("fatal|tun: 回程读取一直失败 (隧道回程已死)"));
  EXPECT_EQ(rig.logs.back(), QStringLiteral("[Movaro] 内核进了黑洞(进程还在、隧道已死),替用户断开:tun: 回程读取一直失败 (隧道回程已死)"));
  rig.clock.advance(10s);
  rig.observe({S::connected});
  EXPECT_TRUE(rig.background.empty()) << "no scans after the watch's own stop";
  rig.fatalStops.front()(true, std::nullopt);
  rig.kernelLog = lines({QStringLiteral("服务退出: later")});
  rig.observe({S::disconnecting, S::disconnected});
  EXPECT_EQ(rig.watch->lastError(), QStringLiteral("fatal|tun: 回程读取一直失败 (隧道回程已死)"));
  EXPECT_EQ(rig.logs.back(), QStringLiteral("[Movaro] 隧道不是用户断开的:fatal|tun: 回程读取一直失败 (隧道回程已死)"));
}

// A stop completing with false logs a retry notice and leaves scanning on, so the next connected
// answer queues a scan that asks again.
TEST(TunnelWatch, AFailedFatalStopIsRetriedAtTheNextAnswer) {
  WatchRig rig;
  rig.kernelLog = lines({QStringLiteral("(隧道搬运循环已死)")});
  rig.observe({S::connected});
  rig.runScans();
  ASSERT_EQ(rig.fatalStops.size(), 1u);
  rig.fatalStops.front()(false, std::nullopt);
  EXPECT_EQ(rig.logs.back(), QStringLiteral("[Movaro] 黑洞隧道没能叫停(?),等下一轮状态轮询再试"));
  rig.observe({S::connected});
  rig.runScans();
  EXPECT_EQ(rig.fatalStops.size(), 2u);
}

// willStop before the queued scan runs means its finding triggers no stop and records no reason.
TEST(TunnelWatch, NoFatalStopWhileTheUsersStopIsUnderway) {
  WatchRig rig;
  rig.kernelLog = lines({QStringLiteral("(隧道入站已不可信) tun: x")});
  rig.observe({S::connected});
  rig.watch->willStop();
  rig.runScans();
  EXPECT_TRUE(rig.fatalStops.empty());
  EXPECT_EQ(rig.watch->lastError(), QString());
}

// resetForStart clears both the stop flag and the last reason. After startAnswered(true), a
// disconnect is a drop even though connected was never observed. After startAnswered(false), it is
// not.
TEST(TunnelWatch, AStartResetsTheWatch) {
  WatchRig rig;
  rig.observe({S::connected});
  rig.watch->willStop();
  rig.watch->resetForStart();
  rig.watch->startAnswered(true);
  rig.observe({S::disconnected});
  EXPECT_EQ(rig.watch->lastError(), QStringLiteral("dropped|内核进程退出，日志里没有写原因"));
  rig.watch->resetForStart();
  EXPECT_EQ(rig.watch->lastError(), QString());
  rig.watch->startAnswered(false);
  rig.observe({S::disconnected});
  EXPECT_EQ(rig.watch->lastError(), QString());
}

}  // namespace
}  // namespace movaro::runner::testing
