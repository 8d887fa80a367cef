/*
 * Runs a program as a child process with its stdout and stderr on two pipes and collects both into
 * a Result. The constructor spawns the child with an edited copy of the parent's environment.
 * waitForStderr and finish both feed the same buffers through pump, so text read while waiting is
 * still in the final Result. finish drains both pipes to end of file before reaping the child, and
 * the destructor kills and reaps a child that was never finished.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace movaro::macsim::testing {
namespace {

// Keeps each inherited entry whose name is not in changes, then appends one entry for each change
// that has a value, so a nullopt change removes the variable. For example, {MACSIM_ROOT: "/tmp/x"}
// drops the inherited MACSIM_ROOT and adds MACSIM_ROOT=/tmp/x.
std::vector<std::string> childEnvironment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (!changes.count(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

// Yields a null-terminated pointer array for argv or envp. It points into items, so it is only
// usable while items stays alive and unchanged.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// One read from whichever stream is ready; false once both have ended.
bool pump(int& outFd, int& errFd, Result& r) {
  // poll ignores an entry with a negative fd, so a stream that has already closed is skipped.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  if (outFd < 0 && errFd < 0) return false;
  // A poll interrupted by a signal still returns true, so the caller loops and tries again; any
  // other poll error stops the loop.
  if (::poll(fds, 2, -1) < 0) return errno == EINTR;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const auto n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      (i == 0 ? outFd : errFd) = -1;
    }
  }
  return true;
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env,
                 const std::string& argv0) {
  int out[2], err[2];
  // O_CLOEXEC keeps these pipe ends out of other children. Without it, concurrent Process children
  // would hold one another's write ends and the readers would never see end of file. dup2 onto 1
  // and 2 gives the child its own copies without the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // argv[0] is argv0 when given, otherwise the program path; the tests use this to pick the tool
  // macsim dispatches to.
  std::vector<std::string> argv{argv0.empty() ? program : argv0};
  argv.insert(argv.end(), args.begin(), args.end());
  auto envItems = childEnvironment(env);
  auto argvP = pointers(argv);
  auto envP = pointers(envItems);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argvP.data(), envP.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  if (rc != 0) {
    ::close(outFd_);
    ::close(errFd_);
    // posix_spawn returns the error number instead of setting errno, so rc is what gets passed to
    // strerror.
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    finish();
  }
}

bool Process::waitForStderr(const std::string& text) {
  while (result_.err.find(text) == std::string::npos) {
    if (errFd_ < 0 || !pump(outFd_, errFd_, result_)) return false;
  }
  return true;
}

void Process::kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

Result Process::finish() {
  while (pump(outFd_, errFd_, result_)) {
  }
  int status = 0;
  // waitpid is retried if a signal interrupts it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Resetting pid_ makes later kill calls and the destructor do nothing.
  pid_ = -1;
  if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return result_;
}

Result run(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env,
           const std::string& argv0) {
  return Process(program, args, env, argv0).finish();
}

}  // namespace movaro::macsim::testing
