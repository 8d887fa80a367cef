// The engine lifecycle with a stand-in process, hooks that open the spans in which a stop could
// be lost, and the system proxy's bookkeeping around it.
#include "cmd/orvo-helper/engine.h"
#include "cmd/orvo-helper/helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

extern char** environ;

namespace movaro::helper {
namespace {

using namespace std::chrono_literals;

const char* const kCancelled = "已取消:连接过程中收到了断开请求";
constexpr uint32_t kUser = 501;

// A process that lives until it is signalled, as the engine does; one that ignores SIGTERM
// ignores it from its first instruction on.
Launch spawnSleeper(bool ignoreTerm = false) {
  std::string sleep = "/bin/sleep", seconds = "600";
  char* argv[] = {sleep.data(), seconds.data(), nullptr};
  Launch l;
  // The child starts with SIGTERM blocked, so none can arrive before its disposition is set.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGTERM, ignoreTerm ? SIG_IGN : SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv("/bin/sleep", argv);
    _exit(127);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) l.error = "fork failed";
  l.pid = pid;
  return l;
}

bool gone(int pid) {
  return kill(pid, 0) != 0;
}

struct Recorder {
  std::atomic<int> launches{0};
  std::atomic<int> lastPid{0};
  std::atomic<int> clears{0};
  std::atomic<int> boundedClears{0};
  std::atomic<int> sweeps{0};
  std::atomic<int> recordedPort{0};
  std::vector<int> sets;
};

class Lifecycle : public ::testing::Test {
 protected:
  Hooks hooks(std::function<void(std::string_view, Helper&)> atPoint = {}) {
    Hooks h;
    h.pickTunAddrs = [] { return TunPair{"198.51.100.73/30", "fdd8:5c1e:6b34::1/126"}; };
    h.pickLocalPort = [](int wanted) { return wanted >= 1024 ? wanted : 12450; };
    h.launchCore = [this](const std::string&) {
      auto l = launchFails_ ? Launch{-1, -1, "exec failed"} : spawnSleeper(ignoreTerm_);
      if (l.error.empty()) {
        ++rec_.launches;
        rec_.lastPid = l.pid;
      }
      return l;
    };
    h.clearSystemProxy = [this] {
      ++rec_.clears;
      rec_.recordedPort = 0;
      return std::string();
    };
    h.clearSystemProxyBy = [this](std::chrono::steady_clock::time_point) {
      ++rec_.boundedClears;
      rec_.recordedPort = 0;
      return std::string();
    };
    h.setSystemProxy = [this](int port) {
      rec_.sets.push_back(port);
      rec_.recordedPort = port;
    };
    h.recordedProxyPort = [this] { return rec_.recordedPort.load(); };
    h.networkSweep = [this](std::chrono::milliseconds) { ++rec_.sweeps; };
    if (atPoint) h.testPoint = [this, atPoint](std::string_view p) { atPoint(p, *helper_); };
    return h;
  }

  void make(Hooks h, LifecycleTimings t = fastTimings()) {
    helper_ = std::make_unique<Helper>(HelperPaths{}, std::move(h), ServeLimits{}, t);
  }

  static LifecycleTimings fastTimings() {
    LifecycleTimings t;
    t.gracefulWait = 200ms;
    t.killWait = 2s;
    return t;
  }

  void TearDown() override {
    if (helper_) helper_->stop(kUser, 1);
    if (rec_.lastPid > 0) kill(rec_.lastPid, SIGKILL);
    helper_.reset();  // waits for the watchers
  }

  Recorder rec_;
  bool ignoreTerm_ = false;
  bool launchFails_ = false;
  std::unique_ptr<Helper> helper_;
};

const std::string kTun = "{}";
const std::string kLocal = R"({"listen":"127.0.0.1:7890"})";

TEST_F(Lifecycle, StartRecordsTheEngineAndStopEndsIt) {
  make(hooks());
  EXPECT_EQ(helper_->start(kUser, 1, kTun), "");
  EXPECT_EQ(helper_->statusStr(), "running");
  const int pid = rec_.lastPid;
  EXPECT_EQ(helper_->stop(kUser, 1), "");
  EXPECT_EQ(helper_->statusStr(), "stopping");
  // The next start waits for the stop task's gate and finds no engine left.
  EXPECT_EQ(helper_->start(kUser, 1, kTun), "");
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(rec_.sweeps, 0);  // the engine ended on SIGTERM: nothing to sweep
}

// A stop that arrives in either span ends the start with the cancel error and no engine left.
TEST_F(Lifecycle, StopInEitherSpanOfAStartLeavesNoEngine) {
  struct Span {
    const char* point;
    const char* statusAfterStop;  // an engine already recorded still reads "running"
  };
  for (const auto& [span, statusAfterStop] : {Span{"start:claimed", "stopping"}, Span{"start:launched", "running"}}) {
    SCOPED_TRACE(span);
    rec_.lastPid = 0;
    std::string stopReply = "not sent";
    make(hooks([&](std::string_view p, Helper& h) {
      if (p != span) return;
      stopReply = h.stop(kUser, 2);
      stopReply += "|" + h.statusStr();
    }));
    EXPECT_EQ(helper_->start(kUser, 1, kTun), kCancelled);
    EXPECT_EQ(stopReply, std::string("|") + statusAfterStop);
    EXPECT_EQ(helper_->statusStr(), "stopped");
    if (rec_.lastPid > 0) {
      EXPECT_TRUE(gone(rec_.lastPid));
    }
    // The owner is forgotten: another user may start now.
    EXPECT_EQ(helper_->requireOwner(777, 1), "");
    helper_.reset();
  }
}

TEST_F(Lifecycle, EngineIgnoringSigtermIsKilledAndSwept) {
  ignoreTerm_ = true;
  make(hooks());
  ASSERT_EQ(helper_->start(kUser, 1, kTun), "");
  const int pid = rec_.lastPid;
  helper_->stop(kUser, 1);
  EXPECT_EQ(helper_->start(kUser, 1, kTun), "");  // waits for the stop task
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(rec_.sweeps, 1);
}

TEST_F(Lifecycle, CrashIsSweptOnce) {
  make(hooks());
  ASSERT_EQ(helper_->start(kUser, 1, kTun), "");
  kill(rec_.lastPid, SIGKILL);
  // The crash cleanup takes the gate; a start waits for it and then finds nothing owed.
  for (int i = 0; i < 500 && rec_.sweeps == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(helper_->start(kUser, 1, kTun), "");
  EXPECT_EQ(rec_.sweeps, 1);
}

// A local-proxy engine that ends with nothing to replace it gives the user's proxy back at once.
TEST_F(Lifecycle, LocalProxyIsRestoredWhenNoEngineReplacesIt) {
  make(hooks());
  ASSERT_EQ(helper_->start(kUser, 1, kLocal), "");
  EXPECT_THAT(rec_.sets, ::testing::ElementsAre(7890));
  EXPECT_EQ(rec_.clears, 0);
  // The next start stops it and then fails to launch.
  launchFails_ = true;
  EXPECT_EQ(helper_->start(kUser, 1, kLocal), "exec failed");
  EXPECT_EQ(rec_.clears, 1);
  EXPECT_EQ(rec_.recordedPort, 0);
  // Without a recorded port a failing start leaves the proxy settings alone.
  EXPECT_EQ(helper_->start(kUser, 1, kLocal), "exec failed");
  EXPECT_EQ(rec_.clears, 1);
}

TEST_F(Lifecycle, ShutdownRestoresALocalProxyWithinItsBudget) {
  make(hooks());
  ASSERT_EQ(helper_->start(kUser, 1, kLocal), "");
  const int pid = rec_.lastPid;
  helper_->shutdownAfterSignal();
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(rec_.boundedClears, 1);
  EXPECT_EQ(helper_->start(kUser, 1, kTun), "小助手正在退出,请稍后重试");
}

TEST_F(Lifecycle, ShutdownWithTunEngineTouchesNoProxy) {
  make(hooks());
  ASSERT_EQ(helper_->start(kUser, 1, kTun), "");
  const int clearsAfterStart = rec_.clears;
  helper_->shutdownAfterSignal();
  EXPECT_TRUE(gone(rec_.lastPid));
  EXPECT_EQ(rec_.boundedClears, 0);
  EXPECT_EQ(rec_.clears, clearsAfterStart);
}

// A start replacing an engine that ignores SIGTERM holds that engine outside the record; a
// shutdown in that span must still end it and sweep, and no new engine may follow it.
TEST_F(Lifecycle, ShutdownEndsTheEngineAStartIsReplacing) {
  ignoreTerm_ = true;
  LifecycleTimings t = fastTimings();
  t.gracefulWait = 5s;
  t.shutdownBudget = 1s;
  t.sweepBudget = 100ms;
  t.shutdownGateWaitCap = 50ms;
  t.shutdownKillWait = 2s;
  std::atomic<int> claims{0};
  std::promise<void> replacing;
  make(hooks([&](std::string_view p, Helper&) {
         if (p == "start:claimed" && ++claims == 2) replacing.set_value();
       }),
       t);
  ASSERT_EQ(helper_->start(kUser, 1, kTun), "");
  const int earlier = rec_.lastPid;
  std::string second = "not finished";
  std::thread start([&] { second = helper_->start(kUser, 1, kTun); });
  replacing.get_future().wait();
  helper_->shutdownAfterSignal();
  EXPECT_TRUE(gone(earlier));
  EXPECT_EQ(rec_.sweeps, 1);
  start.join();
  EXPECT_EQ(second, "小助手正在退出,请稍后重试");
  EXPECT_EQ(rec_.launches, 1);
}

TEST(CoreEnv, DropsInheritedVariablesAndPutsThePhaseFileLast) {
  const std::vector<std::string> inherited = {"PATH=/bin", "QUIB_PHASE_FILE=x", "ORVO_DARWIN_TUN_STATE=y",
                                              "ORVO_PHASE_FILE=z", "QUIB_DARWIN_TUN_STATE=w", "HOME=/var/root"};
  EXPECT_THAT(coreEnv(inherited, true, "/s/tun.json", "/r/phase.json"),
              ::testing::ElementsAre("PATH=/bin", "HOME=/var/root", "ORVO_DARWIN_TUN_STATE=/s/tun.json",
                                     "ORVO_PHASE_FILE=/r/phase.json"));
  EXPECT_THAT(coreEnv(inherited, false, "/s/tun.json", "/r/phase.json"),
              ::testing::ElementsAre("PATH=/bin", "HOME=/var/root", "ORVO_PHASE_FILE=/r/phase.json"));
}

TEST(ReadPhase, NeverGoesBackAndIgnoresOtherEngines) {
  const auto path = std::filesystem::temp_directory_path() / ("phase-" + std::to_string(getpid()) + ".json");
  EngineChild child;
  child.pid = 42;
  auto write = [&](const std::string& text) { std::ofstream(path) << text; };
  struct Step {
    std::string file;
    std::string expected;
  };
  const Step steps[] = {
      {"", ""},
      {R"({"phase":"prepare","pid":43})", ""},
      {R"({"phase":"resolve-servers","pid":42})", "resolve-servers"},
      {R"({"phase":"prepare","pid":42})", "resolve-servers"},
      {R"({"phase":"warming-up","pid":42})", "resolve-servers"},
      {R"({"phase":"ready","pid":42,"pad":")" + std::string(4100, 'x') + "\"}", "resolve-servers"},
      {R"({"phase":"ready","pid":42})", "ready"},
      {"broken", "ready"},
  };
  for (const auto& s : steps) {
    write(s.file);
    EXPECT_EQ(child.readPhase(path), s.expected) << s.file.substr(0, 60);
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace movaro::helper
