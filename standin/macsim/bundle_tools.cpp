#include "macsim/bundle_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <vector>

#include "macsim/plist_reader.h"
#include "macsim/tool.h"

extern char** environ;

namespace movaro::macsim {
namespace {

namespace fs = std::filesystem;

// The whole file as bytes; nullopt only when it cannot be opened.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Texts are looked up before integers, so a key present in both yields the text; integers print in
// decimal.
std::optional<std::string> plistValue(const LaunchPlist& plist, const std::string& key) {
  if (auto s = plist.strings.find(key); s != plist.strings.end()) return s->second;
  if (auto n = plist.integers.find(key); n != plist.integers.end()) return std::to_string(n->second);
  return std::nullopt;
}

// The state letter follows the ") " that closes the command name, and rfind takes the last ')'
// because the name itself may contain one. A stat file that cannot be read (the process is gone)
// or a line cut short counts as a zombie, that is, not running.
bool isZombie(const std::string& pid) {
  const auto stat = readFile("/proc/" + pid + "/stat");
  if (!stat) return true;
  const auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z';
}

// A running process whose argv[0] is the executable's path.
bool running(const std::string& exe) {
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (auto* e = ::readdir(d)) {
    const std::string pid = e->d_name;
    // Only numeric entries of /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto raw = readFile("/proc/" + pid + "/cmdline");
    if (!raw || raw->empty()) continue;
    // cmdline holds NUL-separated arguments, so c_str() stops at the first NUL and leaves argv[0].
    // The match is textual: it needs the same spelling of the path that open passes as argv[0].
    const std::string argv0(raw->c_str());
    if (argv0 == exe && !isZombie(pid)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// What the watcher of an opened application tells `open`: the application's pid, or why it
// could not be started.
struct Started {
  // posix_spawn's error number, 0 on success. The struct crosses the pipe as raw bytes between two
  // copies of one program, so both ends share its layout.
  int error = 0;
  // Meaningful only when error is 0.
  pid_t pid = -1;
};

// Loops over short reads and EINTR. Returns false if the writer closes or fails before size bytes
// arrive, as when a watcher ends before reporting.
bool readAll(int fd, void* data, size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const auto n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Retries short writes and EINTR; any other failure silently drops the rest.
void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Exit 3 gives "exited with status 3"; signal 9 gives "was ended by signal 9 (SIGKILL)", plus ",
// core dumped" when a core was written. Any other status is shown raw.
std::string endingOf(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::sigabbrev_np(signal);
    return "was ended by signal " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : "") +
           (WCOREDUMP(status) ? ", core dumped" : "");
  }
  return "ended with wait status " + std::to_string(status);
}

// The opened application's parent, as launchd is on a Mac: starts it in a session of its own with
// its standard output and error in <outputDir>/<pid>.log, tells `open` through `report`, waits
// for its end and adds how it ended to that file, so that an application that ends early leaves
// its reason behind. Runs in a child of `open` and gives the child's exit status.
int watchOpened(const std::vector<std::string>& argv, const std::string& outputDir, int report) {
  ::setsid();
  // A caller that ignores SIGCHLD would leave nothing to wait for.
  ::signal(SIGCHLD, SIG_DFL);
  // The log descriptor, or -1 when there is no output directory or the file cannot be opened; the
  // application then writes to /dev/null.
  int output = -1;
  std::string starting;
  if (!outputDir.empty()) {
    ::mkdir(outputDir.c_str(), 0755);
    // Named after the watcher's pid because the application's pid, which names the final log, is
    // known only after the spawn. O_APPEND keeps the watcher's closing line after whatever the
    // application wrote.
    starting = outputDir + "/.starting-" + std::to_string(::getpid());
    // Above the standard descriptors, which a caller may have left closed.
    const int fd = ::open(starting.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    // Moves to the lowest free descriptor at or above 3; the original is closed afterwards.
    if (fd >= 0) output = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0 && fd != output) ::close(fd);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The application gets no input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&fa, output, 1);
    posix_spawn_file_actions_adddup2(&fa, output, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Closes every inherited descriptor from 3 up in the application, including the log's own
  // descriptor once it sits on 1 and 2.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The system starts applications afresh: nothing the caller ignores or blocks is passed on.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // Every signal returns to its default action, and none is blocked.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Started started;
  // argv[0] is used as the path as given, with no PATH search.
  started.error = ::posix_spawn(&started.pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Empty when the spawn failed or there is no log. The starting file is then removed rather than
  // left without a pid name, and it is also removed when the rename fails.
  const std::string log =
      started.error == 0 && output >= 0 ? outputDir + "/" + std::to_string(started.pid) + ".log" : "";
  if (!starting.empty() && (log.empty() || ::rename(starting.c_str(), log.c_str()) != 0))
    ::unlink(starting.c_str());
  // Sent after the rename, so by the time open returns the log already carries its pid name.
  writeAll(report, std::string(reinterpret_cast<const char*>(&started), sizeof started));
  ::close(report);
  // Nothing to watch; open's waitpid collects this exit status.
  if (started.error != 0) return 1;
  // Nothing of the caller's is held while the application runs.
  const int null = ::open("/dev/null", O_RDWR);
  // null takes the lowest free descriptor. If that is 3 while the log sits elsewhere, the dup2
  // below replaces it; otherwise close_range closes it.
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  if (output >= 0 && output != 3) {
    ::dup2(output, 3);
    output = 3;
  }
  ::close_range(output >= 0 ? 4 : 3, ~0U, 0);
  int status = 0;
  // Retries on signals. Any other waitpid failure ends the watcher with 1 and no closing line.
  while (::waitpid(started.pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  // For example "macsim: Foo.app/Contents/MacOS/Foo (pid 4242) exited with status 0".
  if (output >= 0) {
    writeAll(output,
             "macsim: " + argv[0] + " (pid " + std::to_string(started.pid) + ") " + endingOf(status) + "\n");
  }
  return 0;
}

}  // namespace

// Accepts exactly -c, a command and a file. Only "Print :<key>" is understood, so "Print
// :CFBundleVersion" looks up CFBundleVersion.
int plistBuddyMain(const Invocation& inv) {
  const auto& a = inv.args;
  if (a.size() != 3 || a[0] != "-c") {
    inv.err << "Usage: PlistBuddy [-cxh] <file.plist>\n";
    return 1;
  }
  const auto& command = a[1];
  const std::string prefix = "Print :";
  if (command.rfind(prefix, 0) != 0) {
    inv.out << "Unrecognized Command\n";
    return 1;
  }
  const auto key = command.substr(prefix.size());
  const auto text = readFile(a[2]);
  if (!text) {
    inv.err << "Error Reading File: " << a[2] << "\n";
    return 1;
  }
  // A file that reads but does not parse gets the same message as one that cannot be read.
  const auto plist = parseLaunchPlist(*text);
  if (!plist) {
    inv.err << "Error Reading File: " << a[2] << "\n";
    return 1;
  }
  const auto value = plistValue(*plist, key);
  if (!value) {
    inv.err << "Print: Entry, \":" << key << "\", Does Not Exist\n";
    return 1;
  }
  inv.out << *value << "\n";
  return 0;
}

// a[1] is the format and every later argument is a file, each giving one line. A file that cannot
// be examined is reported, the rest still print, and the final status is 1.
int statMain(const Invocation& inv) {
  const auto& a = inv.args;
  if (a.size() < 3 || a[0] != "-f") {
    inv.err << "usage: stat [-FLnq] [-f format | -l | -r | -s | -x] [-t timefmt] [file ...]\n";
    return 1;
  }
  int rc = 0;
  for (size_t i = 2; i < a.size(); ++i) {
    struct stat st {};
    // lstat, so a link is described itself rather than its target.
    if (::lstat(a[i].c_str(), &st) != 0) {
      inv.err << "stat: " << a[i] << ": stat: " << std::strerror(errno) << "\n";
      rc = 1;
      continue;
    }
    const auto& f = a[1];
    std::string line;
    for (size_t k = 0; k < f.size(); ++k) {
      // Plain characters and a lone trailing '%' are copied as they are.
      if (f[k] != '%' || k + 1 >= f.size()) {
        line += f[k];
        continue;
      }
      const auto rest = f.substr(k + 1);
      // Two-letter conversions advance k once here and once at the end, skipping both letters;
      // "%Lp" on mode 0100755 gives "755".
      if (rest.rfind("Su", 0) == 0) {
        const auto* pw = ::getpwuid(st.st_uid);
        line += pw ? pw->pw_name : std::to_string(st.st_uid);
        ++k;
      } else if (rest.rfind("Sg", 0) == 0) {
        const auto* gr = ::getgrgid(st.st_gid);
        line += gr ? gr->gr_name : std::to_string(st.st_gid);
        ++k;
      } else if (rest.rfind("Lp", 0) == 0) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%o", unsigned(st.st_mode & 07777));
        line += buf;
        ++k;
      } else if (rest[0] == 'u') {
        line += std::to_string(st.st_uid);
      } else if (rest[0] == 'g') {
        line += std::to_string(st.st_gid);
      } else if (rest[0] == 'z') {
        line += std::to_string(st.st_size);
      } else if (rest[0] == 'N') {
        line += a[i];
      } else if (rest[0] == '%') {
        line += '%';
      } else {
        line += '%';
        line += rest[0];
      }
      ++k;
    }
    inv.out << line << "\n";
  }
  return rc;
}

// open [-g] [-a] <application bundle> [--args <argument>...]: what follows --args is the
// application's command line; -g (stay in the background) changes nothing here.
int openMain(const Invocation& inv) {
  // -a takes the bundle from the next argument, and a bare argument names it directly. A second
  // bundle, a stray option or a trailing -a makes the call wrong, which ends the loop.
  std::string bundle;
  std::vector<std::string> passed;
  bool wrong = false;
  for (size_t i = 0; i < inv.args.size() && !wrong; ++i) {
    const auto& a = inv.args[i];
    if (a == "--args") {
      passed.assign(inv.args.begin() + static_cast<std::ptrdiff_t>(i) + 1, inv.args.end());
      break;
    }
    if (a == "-g") continue;
    if (a == "-a") {
      wrong = i + 1 >= inv.args.size() || !bundle.empty();
      if (!wrong) bundle = inv.args[++i];
      continue;
    }
    wrong = a.empty() || a[0] == '-' || !bundle.empty();
    bundle = a;
  }
  if (wrong || bundle.empty()) {
    inv.err << "Usage: open [-g] [-a] <application bundle> [--args <argument>...]\n";
    return 1;
  }
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  std::error_code ec;
  // An error while checking counts as absent.
  if (!fs::exists(bundle, ec)) {
    inv.err << "The file " << bundle << " does not exist.\n";
    return 1;
  }
  // The executable is Contents/MacOS/<CFBundleExecutable>. A missing or unparsable Info.plist, a
  // missing or empty key, or a file that is not executable all give the same error.
  const auto info = readFile(bundle + "/Contents/Info.plist");
  const auto plist = info ? parseLaunchPlist(*info) : std::nullopt;
  const auto name = plist ? plistValue(*plist, "CFBundleExecutable") : std::nullopt;
  const auto exe = name ? bundle + "/Contents/MacOS/" + *name : std::string();
  if (!name || name->empty() || ::access(exe.c_str(), X_OK) != 0) {
    inv.err << "The application cannot be opened because its executable is missing.\n";
    return 1;
  }
  // A running application is only brought forward.
  if (running(exe)) return 0;
  const char* root = std::getenv("MACSIM_ROOT");
  // Logs go under $MACSIM_ROOT/opened only when that variable is set and not empty.
  const std::string outputDir = root && *root ? std::string(root) + "/opened" : std::string();
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), passed.begin(), passed.end());

  int report[2];
  // open blocks on the read end; O_CLOEXEC keeps both ends out of the application.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    inv.err << "The application cannot be opened: " << std::strerror(errno) << "\n";
    return 1;
  }
  // Flushed before the fork, so the child starts with empty stream buffers.
  inv.out.flush();
  inv.err.flush();
  const pid_t watcher = ::fork();
  if (watcher < 0) {
    inv.err << "The application cannot be opened: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (watcher == 0) {
    ::close(report[0]);
    ::_exit(watchOpened(argv, outputDir, report[1]));
  }
  ::close(report[1]);
  Started started{};
  // Blocks until the watcher reports; a short read means it ended first and is reported as EIO.
  const bool heard = readAll(report[0], &started, sizeof started);
  ::close(report[0]);
  if (!heard || started.error != 0) {
    inv.err << "The application cannot be opened: " << std::strerror(heard ? started.error : EIO) << "\n";
    ::waitpid(watcher, nullptr, 0);
    return 1;
  }
  // Appends "<pid> <executable>" to $MACSIM_ROOT/opened.log for each started application.
  if (root)
    std::ofstream(std::string(root) + "/opened.log", std::ios::app) << started.pid << ' ' << exe << '\n';
  return 0;
}

}  // namespace movaro::macsim
