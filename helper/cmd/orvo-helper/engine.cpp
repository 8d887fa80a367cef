/*
 * Launches the engine process and tracks its exit and start-up phase. launchCore writes the
 * configuration privately, removes the old phase file, builds the child environment with coreEnv,
 * and spawns the binary with its output going to the log. It then records the pid and start mark
 * in the engine record. One EngineChild is shared by the launcher, the watcher that calls
 * markExited, the stop paths that wait on done, and the status readers that call readPhase.
 */
#include "cmd/orvo-helper/engine.h"

#include "cmd/orvo-helper/dirs.h"
#include "cmd/orvo-helper/log.h"
#include "cmd/orvo-helper/orphan.h"
#include "cmd/orvo-helper/paths.h"
#include "cmd/orvo-helper/run_tool.h"
#include "cmd/orvo-helper/sys_darwin.h"
#include "desktop/phase/phase.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace movaro::helper {

void EngineChild::markExited() {
  // call_once lets markExited be called from both the watcher's normal path and its exception
  // path, while the promise is set only once.
  std::call_once(closeOnce, [this] { donePromise.set_value(); });
}

// Runs under phaseMu. The file is ignored when it cannot be read, names a pid of 0 or less, or
// names another pid. A newer phase is taken only when phase::Rank ranks it higher. Once "ready" is
// cached, the file is not read again.
std::string EngineChild::readPhase(const std::string& path) {
  std::lock_guard lock(phaseMu);
  if (phase == "ready") return phase;
  const auto read = phase::ReadFile(path);
  if (!read.error.empty() || read.pid <= 0 || read.pid != pid) return phase;
  if (phase::Rank(read.phase) > phase::Rank(phase)) phase = read.phase;
  return phase;
}

std::vector<std::string> coreEnv(const std::vector<std::string>& environment, bool stateDirTrusted,
                                 const std::string& tunStatePath, const std::string& phaseFilePath) {
  std::vector<std::string> out;
  for (const auto& entry : environment) {
    // The name is the text before the first '='; an entry without '=' is compared whole. The four
    // phase and snapshot names are dropped, so only the values appended below reach the engine.
    const auto name = entry.substr(0, entry.find('='));
    if (name == "ORVO_DARWIN_TUN_STATE" || name == "QUIB_DARWIN_TUN_STATE" || name == "ORVO_PHASE_FILE" ||
        name == "QUIB_PHASE_FILE") {
      continue;
    }
    out.push_back(entry);
  }
  if (stateDirTrusted) out.push_back("ORVO_DARWIN_TUN_STATE=" + tunStatePath);
  out.push_back("ORVO_PHASE_FILE=" + phaseFilePath);
  return out;
}

Launch launchCore(const HelperPaths& paths, const std::string& coreBin, const std::string& configBytes) {
  Launch l;
  {
    // The configuration carries the nodes' passwords: never through a link, and never readable by
    // others, also when an earlier file of that name was.
    const int fd = open(paths.cfgPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      l.error = "open " + paths.cfgPath + ": " + std::strerror(errno);
      return l;
    }
    if (fchmod(fd, 0600) != 0) {
      l.error = "chmod " + paths.cfgPath + ": " + std::strerror(errno);
      close(fd);
      return l;
    }
    size_t off = 0;
    while (off < configBytes.size()) {
      const auto n = write(fd, configBytes.data() + off, configBytes.size() - off);
      // EINTR is retried. A zero-byte write counts as failure, so the loop cannot spin forever.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        l.error = "write " + paths.cfgPath + ": " + std::strerror(errno);
        close(fd);
        return l;
      }
      off += static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
      l.error = "close " + paths.cfgPath + ": " + std::strerror(errno);
      return l;
    }
  }
  // Once the old file is removed, any phase file seen after the spawn was written after this
  // launch. The result is ignored, since a missing file is fine.
  unlink(paths.phaseFilePath.c_str());

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env = coreEnv(env, trustedRootDir(paths.stateDir), paths.tunStatePath, paths.phaseFilePath);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = coreBin, a1 = "-c", a2 = paths.cfgPath;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};

  // Failing to open the log is not fatal; the engine's output then goes to /dev/null.
  l.logFd = open(paths.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (l.logFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, l.logFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, l.logFd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Inside the child, stderr duplicates the /dev/null just opened as stdout.
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  }
  // The helper blocks its termination signals in every thread; the engine must not inherit that.
  posix_spawnattr_t attr;
  initChildSignalAttributes(attr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, coreBin.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc). The log fd
  // is closed here because no watcher will get it.
  if (rc != 0) {
    if (l.logFd >= 0) close(l.logFd);
    l.logFd = -1;
    l.error = "fork/exec " + coreBin + ": " + std::strerror(rc);
    return l;
  }
  l.pid = pid;
  // Read now, while the engine is surely our child and its pid cannot have been given again.
  if (auto err = writeEngineRecord(paths.engineRecordPath, {pid, processStartMark(pid)}); !err.empty()) {
    logLine("⚠️ 记不下刚拉起的内核(pid=" + std::to_string(pid) + "): " + err);
  }
  return l;
}

}  // namespace movaro::helper
