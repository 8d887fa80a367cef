/*
 * Emulates launchctl subcommands over launchd.json. Its "system" object maps each daemon label to
 * the plist path, program, arguments, pid and exit_timeout, and its "gui" object maps a uid to
 * labels and their disabled flags. bootstrap starts the daemon and records it within one exclusive
 * update, so two bootstraps of one label cannot both spawn. bootout removes the record first and
 * stops the process after the lock is released. print judges whether a daemon runs from its
 * recorded pid.
 */
#include "macsim/launchctl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>

#include "macsim/json_state.h"
#include "macsim/plist_reader.h"
#include "macsim/state_store.h"
#include "macsim/tool.h"

namespace movaro::macsim {
namespace {

constexpr const char* kStateFile = "launchd.json";

// A pid counts as alive when signal 0 reaches it and its /proc stat state, the character two
// places after the last ')', is not 'Z', so a zombie counts as gone; pids of zero or less, such as
// a failed spawn's -1, are never alive.
bool alive(long long pid) {
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return !(close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

int openOutput(const std::string& path) {
  // An empty path discards the output; a given path is created if needed and appended to.
  if (path.empty()) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Starts the program as launchd would: in its own session, detached from the caller, with
// standard input from /dev/null and its output paths opened for appending. Returns its pid.
pid_t spawnDaemon(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                  const std::string& outPath, const std::string& errPath) {
  // Double fork: the middle child starts a new session, forks the daemon, writes its pid into the
  // pipe and exits, and the caller reaps it, so the daemon is not the caller's child. The result
  // is -1 if the pipe, either fork or the pid report fails.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  if (middle == 0) {
    ::setsid();
    const pid_t daemon = ::fork();
    if (daemon == 0) {
      ::umask(022);
      if (::chdir("/") != 0) _exit(71);
      const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int out = openOutput(outPath);
      const int err = openOutput(errPath);
      if (in < 0 || out < 0 || err < 0) _exit(71);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // Nothing of the caller's (its pipes above all) stays open in the daemon.
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      // The daemon's environment is a fixed PATH plus the plist's variables; nothing is inherited
      // from the caller.
      std::vector<std::string> env{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
      for (const auto& [k, v] : environment) env.push_back(k + "=" + v);
      std::vector<char*> args, envp;
      // execve does not search PATH, which is why bootstrap insists on an absolute program path.
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(args[0], args.data(), envp.data());
      _exit(78);
    }
    (void)!::write(report[1], &daemon, sizeof daemon);
    _exit(0);
  }
  ::close(report[1]);
  pid_t daemon = -1;
  // A short read leaves -1, for instance when the middle child died before reporting.
  if (::read(report[0], &daemon, sizeof daemon) != sizeof daemon) daemon = -1;
  ::close(report[0]);
  int status = 0;
  ::waitpid(middle, &status, 0);
  return daemon;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "system/<label>" -> label; empty for another domain.
std::string systemLabel(const std::string& target) {
  const std::string prefix = "system/";
  // A bare "system/" or any other prefix gives an empty label, which callers treat as a usage
  // error.
  if (target.rfind(prefix, 0) != 0 || target.size() == prefix.size()) return {};
  return target.substr(prefix.size());
}

int bootstrap(const Invocation& inv) {
  // Only "bootstrap system <plist>" is accepted; any other shape prints usage.
  if (inv.args.size() != 3 || inv.args[1] != "system") {
    inv.err << "Usage: launchctl bootstrap <domain-target> [service-path, service-path2, ...]\n";
    return 64;
  }
  const auto& plistPath = inv.args[2];
  const auto plist = parseLaunchPlist(readAll(plistPath));
  if (!plist || !plist->strings.count("Label")) {
    inv.err << "Bootstrap failed: 5: Input/output error\n";
    return 5;
  }
  const auto label = plist->strings.at("Label");
  std::vector<std::string> argv;
  // Program, when present, replaces the first ProgramArguments entry, or stands alone when there
  // are none.
  if (plist->arrays.count("ProgramArguments")) argv = plist->arrays.at("ProgramArguments");
  if (plist->strings.count("Program")) {
    if (argv.empty()) argv.push_back(plist->strings.at("Program"));
    else argv[0] = plist->strings.at("Program");
  }
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    inv.err << "Bootstrap failed: 5: Input/output error\n";
    return 5;
  }
  int rc = 0;
  updateJsonState(inv.store, kStateFile, [&](nlohmann::ordered_json& state) {
    auto& system = state["system"];
    if (!system.is_object()) system = nlohmann::ordered_json::object();
    // An already loaded label fails with 5 and leaves the state unwritten.
    if (system.contains(label)) {
      rc = 5;
      return false;
    }
    auto get = [&](const char* key) { return plist->strings.count(key) ? plist->strings.at(key) : std::string(); };
    std::map<std::string, std::string> env;
    if (plist->dicts.count("EnvironmentVariables")) env = plist->dicts.at("EnvironmentVariables");
    const pid_t pid = spawnDaemon(argv, env, get("StandardOutPath"), get("StandardErrorPath"));
    // ExitTimeOut defaults to 20 seconds and is kept for bootout.
    long long exitTimeout = 20;
    if (plist->integers.count("ExitTimeOut")) exitTimeout = plist->integers.at("ExitTimeOut");
    // The pid is recorded even when the spawn failed and returned -1.
    system[label] = {{"path", plistPath}, {"program", argv[0]}, {"arguments", argv}, {"pid", pid},
                     {"exit_timeout", exitTimeout}};
    return true;
  });
  if (rc == 5) inv.err << "Bootstrap failed: 5: Input/output error\n";
  return rc;
}

int bootout(const Invocation& inv) {
  const auto label = inv.args.size() == 2 ? systemLabel(inv.args[1]) : std::string();
  if (label.empty()) {
    inv.err << "Usage: launchctl bootout <domain-target> [service-path1, service-path2, ...] | <service-target>\n";
    return 64;
  }
  bool found = false;
  long long pid = -1, timeout = 20;
  updateJsonState(inv.store, kStateFile, [&](nlohmann::ordered_json& state) {
    auto& system = state["system"];
    if (!system.is_object() || !system.contains(label)) return false;
    found = true;
    // A missing pid or exit_timeout falls back to -1 or 20.
    pid = system[label].value("pid", -1LL);
    timeout = system[label].value("exit_timeout", 20LL);
    system.erase(label);
    return true;
  });
  if (!found) {
    inv.err << "Boot-out failed: 3: No such process\n";
    return 3;
  }
  // Sends SIGTERM, polls every 20 ms until the process is gone or exit_timeout seconds pass, then
  // sends SIGKILL; the default of 20 allows about 1000 polls, and a timeout of 0 kills at once if
  // the process is still alive.
  if (alive(pid)) {
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    while (alive(pid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  return 0;
}

int print(const Invocation& inv) {
  const auto label = inv.args.size() == 2 ? systemLabel(inv.args[1]) : std::string();
  if (label.empty()) {
    inv.err << "Usage: launchctl print <domain-target> | <service-target>\n";
    return 64;
  }
  const auto state = readJsonState(inv.store, kStateFile);
  if (!state.contains("system") || !state["system"].is_object() || !state["system"].contains(label)) {
    inv.err << "Could not find service \"" << label << "\" in domain for system\n";
    return 113;
  }
  const auto& s = state["system"][label];
  const auto pid = s.value("pid", -1LL);
  // The active count, the state line and the pid line all follow from whether the recorded pid is
  // alive.
  const bool running = alive(pid);
  inv.out << "system/" << label << " = {\n"
          << "\tactive count = " << (running ? 1 : 0) << "\n"
          << "\tpath = " << s.value("path", "") << "\n"
          << "\ttype = LaunchDaemon\n"
          << "\tstate = " << (running ? "running" : "not running") << "\n\n"
          << "\tprogram = " << s.value("program", "") << "\n"
          << "\targuments = {\n";
  if (s.contains("arguments") && s["arguments"].is_array())
    for (const auto& a : s["arguments"]) inv.out << "\t\t" << a.get<std::string>() << "\n";
  inv.out << "\t}\n\n";
  if (running) inv.out << "\tpid = " << pid << "\n";
  inv.out << "}\n";
  return 0;
}

// "gui/<uid>" -> uid; empty for another domain.
std::string guiUid(const std::string& domain) {
  const std::string prefix = "gui/";
  // Accepts 1 to 10 digits after "gui/", so "gui/501" gives "501"; signs or letters give an empty
  // result.
  if (domain.rfind(prefix, 0) != 0 || domain.size() == prefix.size() || domain.size() > prefix.size() + 10) return {};
  const auto uid = domain.substr(prefix.size());
  for (const char c : uid)
    if (c < '0' || c > '9') return {};
  return uid;
}

// The user's disabled-services table: "print-disabled gui/<uid>" lists it, "enable" and
// "disable gui/<uid>/<label>" change it.
int printDisabled(const Invocation& inv) {
  const auto uid = inv.args.size() == 2 ? guiUid(inv.args[1]) : std::string();
  if (uid.empty()) {
    inv.err << "Usage: launchctl print-disabled <domain-target>\n";
    return 64;
  }
  const auto state = readJsonState(inv.store, kStateFile);
  // Older systems print the flag as true/false instead of the words.
  const bool booleans = state.value("print_disabled_format", std::string()) == "booleans";
  inv.out << "disabled services = {\n";
  if (state.contains("gui") && state["gui"].is_object() && state["gui"].contains(uid)) {
    const auto& services = state["gui"][uid];
    if (services.is_object())
      for (const auto& [label, disabled] : services.items()) {
        // Any non-boolean value prints as enabled, or as false.
        const bool on = disabled.is_boolean() && disabled.get<bool>();
        inv.out << "\t\"" << label << "\" => " << (booleans ? (on ? "true" : "false") : (on ? "disabled" : "enabled"))
                << "\n";
      }
  }
  inv.out << "}\n\n";
  return 0;
}

int setDisabled(const Invocation& inv, bool disabled) {
  std::string uid, label;
  if (inv.args.size() == 2) {
    const auto& target = inv.args[1];
    // The search starts after "gui/", so "gui/501/agent" splits into "gui/501" and "agent".
    const auto slash = target.find('/', 4);
    if (slash != std::string::npos && slash + 1 < target.size()) {
      uid = guiUid(target.substr(0, slash));
      label = target.substr(slash + 1);
    }
  }
  // A label containing another slash is a usage error; inv.args[0] here is the verb, enable or
  // disable.
  if (uid.empty() || label.empty() || label.find('/') != std::string::npos) {
    inv.err << "Usage: launchctl " << inv.args[0] << " <service-target>\n";
    return 64;
  }
  updateJsonState(inv.store, kStateFile, [&](nlohmann::ordered_json& state) {
    auto& gui = state["gui"];
    if (!gui.is_object()) gui = nlohmann::ordered_json::object();
    auto& services = gui[uid];
    if (!services.is_object()) services = nlohmann::ordered_json::object();
    // Creates the gui and uid objects as needed and overwrites the label's flag, so this update
    // always saves.
    services[label] = disabled;
    return true;
  });
  return 0;
}

}  // namespace

int launchctlMain(const Invocation& inv) {
  // Each subcommand checks its own argument count; an unknown verb, or none, returns 64.
  const std::string verb = inv.args.empty() ? std::string() : inv.args[0];
  if (verb == "bootstrap") return bootstrap(inv);
  if (verb == "bootout") return bootout(inv);
  if (verb == "print") return print(inv);
  if (verb == "print-disabled") return printDisabled(inv);
  if (verb == "enable") return setDisabled(inv, false);
  if (verb == "disable") return setDisabled(inv, true);
  inv.err << "Unrecognized subcommand: " << verb << "\nUsage: launchctl <subcommand> ... | help [subcommand]\n";
  return 64;
}

}  // namespace movaro::macsim
