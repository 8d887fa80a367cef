#include "cmd/orvo-helper/orphan.h"

#include "cmd/orvo-helper/log.h"
#include "cmd/orvo-helper/sys_darwin.h"
#include "desktop/phase/phase.h"
#include "tundesktop/macsnap/store.h"

#include <signal.h>
#include <sys/stat.h>

namespace movaro::helper {
namespace {

using namespace std::chrono_literals;

bool lockHeld(const std::string& tunStatePath) {
  return macsnap::AcquireLock(tunStatePath).error.is(macsnap::Sentinel::Locked);
}

// A phase file counts only when root wrote it and nobody else can have changed it.
int64_t pidFromPhaseFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return 0;
  }
  const auto read = phase::ReadFile(path);
  return read.error.empty() ? read.pid : 0;
}

bool waitForLock(const OrphanEnv& env, std::chrono::steady_clock::time_point until) {
  while (lockHeld(env.tunStatePath)) {
    if (env.now() >= until) return false;
    env.pause(50ms);
  }
  return true;
}

}  // namespace

bool endOrphanedEngine(const OrphanEnv& env, std::chrono::steady_clock::time_point deadline) {
  if (!lockHeld(env.tunStatePath)) return false;
  int64_t pid = 0;
  if (const auto loaded = macsnap::Load(env.tunStatePath); !loaded.error && loaded.state) pid = loaded.state->PID;
  if (pid <= 0) pid = pidFromPhaseFile(env.phaseFilePath);
  if (pid <= 0 || pid > INT32_MAX || !processRunsExecutable(static_cast<int>(pid), env.coreBin)) {
    logLine("启动时残留快照的存活锁被持有,但认不出持有者是本小助手的内核:不动它,按常规兜底清理");
    return false;
  }
  if (!lockHeld(env.tunStatePath)) return false;
  logLine("启动时发现上一次留下的内核 pid=" + std::to_string(pid) + " 仍持有残留快照锁,先停掉它再清理");
  kill(static_cast<pid_t>(pid), SIGTERM);
  const auto termUntil = std::min(deadline, env.now() + env.termWait);
  if (!waitForLock(env, termUntil)) {
    if (processRunsExecutable(static_cast<int>(pid), env.coreBin)) {
      logLine("遗留内核 pid=" + std::to_string(pid) + " 没有按 SIGTERM 退出,强杀");
      kill(static_cast<pid_t>(pid), SIGKILL);
    }
    if (!waitForLock(env, deadline)) {
      logLine("⚠️ 遗留内核的存活锁在时限内没有放开,按常规兜底清理");
      return false;
    }
  }
  logLine("遗留内核 pid=" + std::to_string(pid) + " 已停下");
  return true;
}

}  // namespace movaro::helper
