/*
 * Runs one system tool as a child process through posix_spawn, with standard input from /dev/null
 * and its output and error captured through pipes. The tool path is first remapped into a tools
 * folder when one is set. Both pipes are read until they close, for at most 10 s overall; the
 * child is then reaped. The result carries both texts and an exit code that stays -1 if the spawn
 * fails, the run times out or the child does not exit normally.
 */
#include "run/system_tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

// Passed to posix_spawn so the tool inherits this process's environment.
extern char** environ;

#ifndef MOVARO_CORE_DEFAULT_TOOLS_DIR
#define MOVARO_CORE_DEFAULT_TOOLS_DIR ""
#endif

namespace movaro::standin::run {
namespace {

// With MOVARO_TOOLS_DIR or the build's default folder set, only the base name is kept:
// "/sbin/route" becomes "<dir>/route"; otherwise the path is used unchanged.
std::string resolve(const std::string& macPath) {
  const char* dir = std::getenv("MOVARO_TOOLS_DIR");
  std::string base = dir && *dir ? dir : MOVARO_CORE_DEFAULT_TOOLS_DIR;
  if (base.empty()) return macPath;
  return base + "/" + macPath.substr(macPath.rfind('/') + 1);
}

}  // namespace

ToolRun runSystemTool(const std::string& macPath, const std::vector<std::string>& args) {
  ToolRun r;
  const auto path = resolve(macPath);
  int out[2], err[2];
  // A pipe failure returns exit code -1 with both texts empty.
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  // Owns the strings that argv points into; it must outlive the posix_spawn call.
  std::vector<std::string> store{path};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child gets an empty signal mask and default SIGTERM and SIGPIPE handling, so this
  // process's SIG_IGN settings do not carry over into the tool.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent closes its copies of the write ends so the reads see end-of-file once the child
  // exits.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    r.err = path + ": cannot run";
    return r;
  }
  // One deadline for the whole run, not per poll; the remaining time is recomputed on each pass.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  bool timedOut = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    const int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, which returns 0 or fails and closes that pipe;
      // poll ignores fds set to -1.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const auto got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // On timeout the child is killed, and the waitpid below reaps it.
  if (timedOut) kill(pid, SIGKILL);
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A timeout gives -1 even if the child had already exited.
  r.exitCode = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace movaro::standin::run
