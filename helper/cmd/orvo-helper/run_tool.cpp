/*
 * Starts a program through posix_spawn with stdin on /dev/null and stdout and stderr on two pipes,
 * then reads both pipes with poll until both close or the time limit passes. The child gets its
 * signal mask and signal dispositions from initChildSignalAttributes. On timeout the child gets
 * SIGKILL, and after any successful spawn it is reaped with waitpid. The error text names the
 * timeout, the exit status or the signal, followed by the trimmed stderr.
 */
#include "cmd/orvo-helper/run_tool.h"

#include "cmd/orvo-helper/log.h"
#include "desktop/helpercfg/text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace movaro::helper {

void initChildSignalAttributes(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // posix_spawn applies the signal mask and the default-signal set only when these two flags are
  // set.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

ToolResult runTool(const std::string& path, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout) {
  ToolResult result;
  int out[2];
  int err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 file actions still give the
  // child plain copies on fds 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0) return {{}, std::string("pipe: ") + std::strerror(errno)};
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return {{}, std::string("pipe: ") + std::strerror(errno)};
  }
  std::vector<std::string> argvStore{path};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  initChildSignalAttributes(attr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or the read ends would never see end-of-file after the
  // child exits.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    // posix_spawn returns its error code rather than setting errno.
    return {{}, "exec " + path + ": " + std::strerror(rc)};
  }

  std::string stderrText;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // The time left is recomputed on each pass against one fixed deadline, so repeated wakeups
    // cannot stretch the total. duration_cast truncates, so less than 1 ms left counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    const int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      const auto r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? result.output : stderrText).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        // End-of-file, or any read error other than EINTR, retires this pipe. The loop ends when
        // open reaches 0.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // The child is killed before waitpid, so the wait cannot block on a child that hangs.
  if (timedOut) kill(pid, SIGKILL);
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    result.error = path + " 超时(" + shortDuration(timeout) + "),已强杀";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.error = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result.error = "signal " + std::to_string(WTERMSIG(status));
  }
  if (!result.error.empty()) {
    const auto detail = helpercfg::TrimSpace(stderrText);
    if (!detail.empty()) result.error += ": " + std::string(detail);
  }
  return result;
}

}  // namespace movaro::helper
