#include "cmd/orvo-helper/startup.h"

#include "cmd/orvo-helper/admin_socket.h"
#include "cmd/orvo-helper/brand.h"
#include "cmd/orvo-helper/dirs.h"
#include "cmd/orvo-helper/helper.h"
#include "cmd/orvo-helper/hooks.h"
#include "cmd/orvo-helper/log.h"
#include "cmd/orvo-helper/memory.h"
#include "cmd/orvo-helper/orphan.h"
#include "cmd/orvo-helper/paths.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

namespace movaro::helper {
namespace {

[[noreturn]] void fatal(const std::string& text) {
  logLine(text);
  std::_Exit(1);
}

// Start-up step 8: what an earlier engine or helper left in routes, DNS and the system proxy.
// An engine of ours that an earlier helper left running is ended first, within the same budget.
void runStartupNetworkSweep(const Hooks& hooks, const HelperPaths& paths, const std::string& coreBin) {
  using namespace std::chrono;
  const auto budget = seconds(20);
  const auto deadline = steady_clock::now() + budget;
  OrphanEnv orphan;
  orphan.tunStatePath = paths.tunStatePath;
  orphan.phaseFilePath = paths.phaseFilePath;
  orphan.coreBin = coreBin;
  orphan.now = [] { return steady_clock::now(); };
  orphan.pause = [](milliseconds d) { std::this_thread::sleep_for(d); };
  orphan.engineRecordPath = paths.engineRecordPath;
  endOrphanedEngine(orphan, deadline - seconds(10));
  if (hooks.networkSweep) {
    hooks.networkSweep(std::max(duration_cast<milliseconds>(deadline - steady_clock::now()), milliseconds(0)));
  }
}

// Start-up step 13: waits for SIGTERM or SIGINT on its own thread and ends the process. The two
// signals are blocked in every thread, so only this one receives them.
void startSignalReaper(Helper& helper, const sigset_t& signals) {
  std::thread([&helper, signals] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    logLine("收到退出信号,停子进程并清理");
    helper.shutdownAfterSignal();
    std::_Exit(0);
  }).detach();
}

// Development builds let tests shorten the wait before an engine that ignores SIGTERM is killed;
// release builds always wait the full time.
LifecycleTimings lifecycleTimings() {
  LifecycleTimings t;
#if !defined(MOVARO_HELPER_RELEASE_PATHS)
  if (const char* v = std::getenv("MOVARO_HELPER_TEST_STOP_GRACE_MS"); v && *v) {
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    if (end && *end == '\0' && ms > 0 && ms <= 25000) t.gracefulWait = std::chrono::milliseconds(ms);
  }
#endif
  return t;
}

}  // namespace

int runHelper(int argc, char** argv) {
  if (auto err = checkBrandNames(supportDirName, coreBinName); !err.empty()) {
    fatal("编译期品牌参数不合法,拒绝启动: " + err);
  }
  const auto exePath = executablePath();
  const auto paths = HelperPaths::make(supportDirName, coreBinName);
  if (argc == 2 && std::strcmp(argv[1], "-print-paths") == 0) {
    printPaths(std::cout, paths, exePath);
    std::cout.flush();
    return 0;
  }
  if (geteuid() != 0) fatal("必须以 root 运行(由 LaunchDaemon 拉起)");

  // Before any thread exists, so that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  limitMallocArenas();

  if (auto err = mkdirAll(paths.runDir, 0755); !err.empty()) fatal("建运行目录失败: " + err);
  const auto coreBin = coreBinFor(exePath, paths.coreBinName);
  struct stat st {};
  if (stat(coreBin.c_str(), &st) != 0) {
    fatal("找不到同目录的 " + paths.coreBinName + "(" + coreBin + "): stat " + coreBin + ": " +
          std::strerror(errno));
  }

  auto hooks = realHooks(paths, coreBin);
  runStartupNetworkSweep(hooks, paths, coreBin);
  prepareControlledDirs(paths, exePath.empty() ? std::string(".") : dirOf(exePath));

  const auto listener = hardenAdminSocket(paths.sockPath);
  if (listener.fd < 0) fatal("监听管理 socket " + paths.sockPath + " 失败: " + listener.error);

  uint32_t owner = 0;
  syncSocketOwner(paths.sockPath, owner, hooks);
  std::thread([sock = paths.sockPath, owner, hooks] {
    keepSocketOwner(sock, owner, hooks, std::chrono::seconds(2));
  }).detach();

  logLine("小助手就绪,监听 " + paths.sockPath + "(内核 " + coreBin + ")");

  Helper helper(paths, hooks, {}, lifecycleTimings());
  startSignalReaper(helper, signals);
  AcceptLoop loop(listener.fd, helper);
  loop.run();
  return 0;
}

}  // namespace movaro::helper
