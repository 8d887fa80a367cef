#include "macsim/bundle_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> plistValue(const LaunchPlist& plist, const std::string& key) {
  if (auto s = plist.strings.find(key); s != plist.strings.end()) return s->second;
  if (auto n = plist.integers.find(key); n != plist.integers.end()) return std::to_string(n->second);
  return std::nullopt;
}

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
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto raw = readFile("/proc/" + pid + "/cmdline");
    if (!raw || raw->empty()) continue;
    const std::string argv0(raw->c_str());
    if (argv0 == exe && !isZombie(pid)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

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

int statMain(const Invocation& inv) {
  const auto& a = inv.args;
  if (a.size() < 3 || a[0] != "-f") {
    inv.err << "usage: stat [-FLnq] [-f format | -l | -r | -s | -x] [-t timefmt] [file ...]\n";
    return 1;
  }
  int rc = 0;
  for (size_t i = 2; i < a.size(); ++i) {
    struct stat st {};
    if (::lstat(a[i].c_str(), &st) != 0) {
      inv.err << "stat: " << a[i] << ": stat: " << std::strerror(errno) << "\n";
      rc = 1;
      continue;
    }
    const auto& f = a[1];
    std::string line;
    for (size_t k = 0; k < f.size(); ++k) {
      if (f[k] != '%' || k + 1 >= f.size()) {
        line += f[k];
        continue;
      }
      const auto rest = f.substr(k + 1);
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
  if (!fs::exists(bundle, ec)) {
    inv.err << "The file " << bundle << " does not exist.\n";
    return 1;
  }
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
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The system starts applications afresh: nothing the caller ignores or blocks is passed on.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : passed) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    inv.err << "The application cannot be opened: " << std::strerror(rc) << "\n";
    return 1;
  }
  if (const char* root = std::getenv("MACSIM_ROOT")) {
    std::ofstream(std::string(root) + "/opened.log", std::ios::app) << pid << ' ' << exe << '\n';
  }
  return 0;
}

}  // namespace movaro::macsim
