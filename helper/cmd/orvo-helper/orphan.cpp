/*
 * Finds and stops an engine process left by an earlier helper run that still holds the tun
 * snapshot's lock. It also writes and reads the small JSON engine record used to recognise that
 * process. endOrphanedEngine takes a pid from the snapshot, then the phase file, then the record,
 * and confirms it with isOurEngine. It then sends SIGTERM and waits, and sends SIGKILL and waits
 * again if needed. Time comes only from OrphanEnv's now and pause callbacks.
 */
#include "cmd/orvo-helper/orphan.h"

#include "cmd/orvo-helper/log.h"
#include "cmd/orvo-helper/sys_darwin.h"
#include "desktop/phase/phase.h"
#include "tundesktop/macsnap/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>

namespace movaro::helper {
namespace {

using namespace std::chrono_literals;

bool lockHeld(const std::string& tunStatePath) {
  // Only a Locked error counts as held; any other outcome of the acquire attempt reads as free.
  return macsnap::AcquireLock(tunStatePath).error.is(macsnap::Sentinel::Locked);
}

constexpr size_t kMaxRecordBytes = 4096;

// A file counts only when root wrote it and nobody else can have changed it.
bool writtenByRootAlone(const std::string& path) {
  // lstat does not follow links, so a symlink is not a regular file here and is refused.
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int64_t pidFromPhaseFile(const std::string& path) {
  if (!writtenByRootAlone(path)) return 0;
  const auto read = phase::ReadFile(path);
  // A read error gives 0, which callers treat as no pid.
  return read.error.empty() ? read.pid : 0;
}

// Polls every 50 ms. Returns true as soon as the lock is free, or false once now() reaches until
// while the lock is still held.
bool waitForLock(const OrphanEnv& env, std::chrono::steady_clock::time_point until) {
  while (lockHeld(env.tunStatePath)) {
    if (env.now() >= until) return false;
    env.pause(50ms);
  }
  return true;
}

}  // namespace

std::string writeEngineRecord(const std::string& path, const EngineRecord& record) {
  const auto bytes = nlohmann::ordered_json{{"pid", record.pid}, {"started", record.started}}.dump();
  const auto tmp = path + ".tmp";
  // A leftover temp file would make the O_EXCL open fail, so it is removed first.
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "open " + tmp + ": " + std::strerror(errno);
  const auto n = write(fd, bytes.data(), bytes.size());
  // Saved before close, which may overwrite errno.
  const int writeErr = errno;
  if (close(fd) != 0 || n != static_cast<ssize_t>(bytes.size())) {
    unlink(tmp.c_str());
    // A short write sets no errno, so it is reported as EIO.
    return "write " + tmp + ": " + std::strerror(n < 0 ? writeErr : EIO);
  }
  // rename swaps the file in one step, so a reader sees either the old record or the whole new
  // one.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return "rename " + tmp + ": " + std::strerror(err);
  }
  return {};
}

std::optional<EngineRecord> readEngineRecord(const std::string& path) {
  if (!writtenByRootAlone(path)) return std::nullopt;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One byte more than the limit is read so an oversized file shows itself: 4097 bytes read means
  // refusal.
  std::string text(kMaxRecordBytes + 1, '\0');
  const auto n = read(fd, text.data(), text.size());
  close(fd);
  if (n <= 0 || static_cast<size_t>(n) > kMaxRecordBytes) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  // With exceptions off, bad JSON yields a discarded value, which fails the is_object check below.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("pid") || !j["pid"].is_number_integer() || !j.contains("started") ||
      !j["started"].is_string()) {
    return std::nullopt;
  }
  EngineRecord record{j["pid"].get<int64_t>(), j["started"].get<std::string>()};
  if (record.pid <= 0 || record.started.empty()) return std::nullopt;
  return record;
}

bool isOurEngine(const OrphanEnv& env, int64_t pid) {
  // Pids outside the int range are refused before the narrowing casts below.
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (processRunsExecutable(static_cast<int>(pid), env.coreBin)) return true;
  // A reinstall replaces the engine's file, so the running engine no longer runs the file at
  // coreBin; the start mark tells our engine apart from a later process that got its pid.
  const auto record = env.engineRecordPath.empty() ? std::nullopt : readEngineRecord(env.engineRecordPath);
  return record && record->pid == pid && processStartMark(static_cast<int>(pid)) == record->started;
}

bool endOrphanedEngine(const OrphanEnv& env, std::chrono::steady_clock::time_point deadline) {
  if (!lockHeld(env.tunStatePath)) return false;
  int64_t pid = 0;
  if (const auto loaded = macsnap::Load(env.tunStatePath); !loaded.error && loaded.state) pid = loaded.state->PID;
  if (pid <= 0) pid = pidFromPhaseFile(env.phaseFilePath);
  if (pid <= 0 && !env.engineRecordPath.empty()) {
    if (const auto record = readEngineRecord(env.engineRecordPath)) pid = record->pid;
  }
  if (!isOurEngine(env, pid)) {
    logLine("启动时残留快照的存活锁被持有,但认不出持有者是本小助手的内核:不动它,按常规兜底清理");
    return false;
  }
  // The lock is checked again just before signalling, so an engine that exited during the checks
  // is not sent SIGTERM.
  if (!lockHeld(env.tunStatePath)) return false;
  logLine("启动时发现上一次留下的内核 pid=" + std::to_string(pid) + " 仍持有残留快照锁,先停掉它再清理");
  kill(static_cast<pid_t>(pid), SIGTERM);
  // The TERM phase ends at the earlier of the two limits. With termWait 8s and 3s to the deadline,
  // it waits 3s; the second wait then fails at once if the lock is still held.
  const auto termUntil = std::min(deadline, env.now() + env.termWait);
  if (!waitForLock(env, termUntil)) {
    // Identity is checked again before SIGKILL, so a process that took the pid after the engine
    // exited is not killed.
    if (isOurEngine(env, pid)) {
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
