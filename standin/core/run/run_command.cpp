// movaro-core -c <file>: the run under the helper, with the phase file, the TUN-state snapshot
// under its lock, the machine's changes through the system tools, and SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_set>

#include "command_registry.h"
#include "controller/controller.h"
#include "run/phase_writer.h"
#include "run/physical_network.h"
#include "run/proxy_inbound.h"
#include "run/run_knobs.h"
#include "run/run_log.h"
#include "run/run_services.h"
#include "run/tun_setup.h"
#include "run/tun_state_file.h"
#include "text_util.h"

namespace movaro::standin::run {
namespace {

// Set by the SIGTERM/SIGINT handler and polled by every wait in the run; it is atomic so the main
// thread's loops see the handler's store.
std::atomic<bool> terminated{false};

// Only sets the flag; the main loop's ::pause() returns on the signal and then sees it.
void onTerminate(int) {
  terminated = true;
}

// A SIGTERM ends waits early.
void pauseFor(std::chrono::milliseconds d) {
  // Polls every 10 ms until the deadline passes or the flag is set, so a signal ends a timed stall
  // within about 10 ms.
  const auto until = std::chrono::steady_clock::now() + d;
  while (!terminated && std::chrono::steady_clock::now() < until) ::usleep(10000);
}

int portOfListen(const std::string& listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return 0;
  return parsePort(trim(std::string_view(listen).substr(colon + 1))).value_or(0);
}

// The local inbound's socket, served once the run is ready (connections wait in the backlog).
int bindLoopback(int port, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the socket is closed, `error` is set and -1 is returned, which main turns into a
  // start failure.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    error = "监听 127.0.0.1:" + std::to_string(port) + " 失败";
    ::close(fd);
    return -1;
  }
  return fd;
}

// Called for each request; with no running controller it returns a default route whose problem
// text gives the reason.
ProxyInbound::Route routeNow() {
  if (auto route = controller::runningRoute()) return *route;
  ProxyInbound::Route none;
  none.problem = "控制器没在运行";
  return none;
}

// In the sandbox nothing routes the machine's connections into the utun, so the engine tells the
// simulated Mac (MACSIM_ROOT) where its traffic enters instead; development builds of App send
// their requests there while the record's engine lives.
std::string tunInboundRecord() {
  // Empty when MACSIM_ROOT is unset or empty, and then writeTunInbound and finish skip the record
  // entirely.
  const char* root = std::getenv("MACSIM_ROOT");
  return root && *root ? std::string(root) + "/tun-inbound.json" : std::string();
}

// Collects the string "server" of each object in "outbounds", keeping first-seen order; entries
// without one are skipped, and a missing or non-array list gives none.
std::vector<std::string> serverAddresses(const nlohmann::json& config) {
  std::vector<std::string> out;
  const auto it = config.find("outbounds");
  if (it == config.end() || !it->is_array()) return out;
  // Each address once: many servers of a subscription share a host, and every repeat would cost
  // a route command that can only fail.
  std::unordered_set<std::string> seen;
  for (const auto& o : *it) {
    if (!o.is_object() || !o.contains("server") || !o["server"].is_string()) continue;
    auto server = o["server"].get<std::string>();
    if (seen.insert(server).second) out.push_back(std::move(server));
  }
  return out;
}

// Drives one run: the phases in order, the registered services, then local-proxy or TUN mode, then
// a wait for a signal; every exit after the snapshot lock goes through finish(), which undoes what
// was set up.
class Run {
 public:
  // Unset environment paths become empty strings; tun_ holds a reference to state_, which is
  // declared before it and so is constructed first.
  Run(const RunKnobs& knobs, const char* phaseFile, const char* statePath)
      : knobs_(knobs), phases_(phaseFile ? phaseFile : ""), state_(statePath ? statePath : ""), tun_(state_) {}

  // Returns the process exit code: 0 when a signal ended the run, 1 on any failure; a crash_at
  // knob exits with 2 from inside step().
  int main(const std::string& cfgPath) {
    // Written with phase() rather than step(), so no knob can act at load-config.
    phase("load-config");
    nlohmann::json config;
    try {
      config = nlohmann::json::parse(readFileText(cfgPath));
      if (!config.is_object()) throw std::runtime_error("配置不是 JSON 对象");
    } catch (const std::exception& e) {
      runLog(std::string("读配置失败: ") + e.what());
      return 1;
    }
    std::string error;
    // Taken before the first step; a failure here returns 1 without finish() because nothing has
    // been started or changed yet.
    if (!state_.lock(error)) {
      runLog("启动失败: " + error);
      return 1;
    }
    if (int rc = step("prepare")) return rc;

    // A non-empty "listen" selects local-proxy mode, which changes nothing on the machine.
    const auto listen = config.value("listen", std::string());
    const bool localProxy = !trim(listen).empty();
    int port = localProxy ? portOfListen(listen) : 0;
    // In TUN mode the inbound's port comes from the inbound tagged "local-compat"; if several
    // carry that tag, the last one wins.
    if (!localProxy && config.contains("inbounds") && config["inbounds"].is_array()) {
      for (const auto& in : config["inbounds"])
        if (in.is_object() && in.value("tag", "") == "local-compat") port = portOfListen(in.value("listen", ""));
    }
    // Bound before services start so a taken port fails the run early; connections queue in the
    // backlog until ProxyInbound serves them.
    const int inboundFd = port > 0 ? bindLoopback(port, error) : -1;
    if (port > 0 && inboundFd < 0) {
      runLog("启动失败: " + error);
      return 1;
    }
    const RunContext context{config, config.value("external_controller_unix", std::string())};
    // Services start in registration order; the first error ends the run through finish(1).
    for (const auto& service : runServices()) {
      if (auto err = service.start(context); !err.empty()) {
        runLog("启动失败: " + std::string(service.name) + ": " + err);
        return finish(1);
      }
    }

    if (localProxy) {
      runLog("代收点模式:监听 127.0.0.1:" + std::to_string(port));
      // Local-proxy mode writes the same phase names as TUN mode, so crash_at and stall_at act at
      // them in either mode.
      for (const char* p : {"create-adapter", "resolve-servers", "install-routes"})
        if (int rc = step(p)) return rc;
    } else {
      const auto tun = config.value("tun", nlohmann::json::object());
      const auto v4 = tun.value("address", std::string("198.51.100.73/30"));
      const auto v6 = tun.value("address_v6", std::string());
      auto hijack = tun.value("dns_hijack", std::string());
      if (hijack.empty()) hijack = v4.substr(0, v4.find('/'));
      const int mtu = config.value("tun_mtu", 9000);
      state_.adoptLeftovers();
      if (int rc = step("create-adapter")) return rc;
      // Each TUN step's error goes through fail(), whose finish(1) undoes whatever the snapshot
      // has recorded by then.
      if (auto err = tun_.createAdapter(v4, v6, mtu); !err.empty()) return fail("TUN 模式失败: " + err);
      if (int rc = step("resolve-servers")) return rc;
      // Only reads the configuration; installRoutes later keeps just the IPv4 literals among
      // these.
      const auto servers = serverAddresses(config);
      if (int rc = step("install-routes")) return rc;
      if (auto err = tun_.installRoutes(servers); !err.empty()) return fail("TUN 模式失败: " + err);
      if (auto err = tun_.hijackDns(hijack); !err.empty()) return fail("TUN 模式失败: " + err);
      // Makes finish() run undo even when the snapshot itself reports nothing.
      tunUp_ = true;
    }
    if (inboundFd >= 0) {
      // The physical interface is looked up once here; the network check captures it by value and
      // asks networkProblem about it on every call.
      const std::string physical = physicalDefault().interface;
      inbound_ = std::make_unique<ProxyInbound>(
          inboundFd, routeNow, [physical] { return networkProblem(physical); },
          [](std::string_view line) { runLog(line); });
    }
    // Written only after the inbound is serving, so a reader that sees "ready" can connect.
    if (int rc = step("ready")) return rc;
    // The record is written only in TUN mode with a bound inbound, and only after "ready".
    if (tunUp_ && inboundFd >= 0) writeTunInbound(port);
    runLog("已就绪(" + std::string(localProxy ? "代收点" : "虚拟网卡") + ")");

    // "fatal" ends the run with 1 after finish() undoes its changes; "silent" only logs a line and
    // keeps running.
    if (knobs_.logMarker == "fatal") return fail("服务退出: 测试要求的致命错误");
    if (knobs_.logMarker == "silent") runLog("tun: 回程读取一直失败 (隧道回程已死)");
    while (!terminated) ::pause();
    return finish(0);
  }

 private:
  // The phase file is written before the log line, so the file never lags behind the log.
  void phase(const std::string& name) {
    phases_.write(name);
    runLog("阶段 " + name);
  }

  // Writes the phase, then applies the knobs that act at it; non-zero ends the run.
  int step(const std::string& name) {
    // A signal that arrived earlier ends the run with 0 before this phase is written.
    if (terminated) return finish(0);
    phase(name);
    if (knobs_.crashAt == name) {
      runLog("panic: 测试要求在 " + name + " 阶段崩溃");
      // _Exit skips finish() and all destructors, so the machine's changes and the snapshot stay
      // as they are.
      std::_Exit(2);
    }
    if (knobs_.stallAt == name) {
      runLog("阶段 " + name + " 卡住(测试要求)");
      if (!knobs_.stallUntil.empty()) {
        // With stall_until the wait polls every 10 ms until that file exists; otherwise it lasts
        // stall_ms. A signal ends either wait.
        struct stat st {};
        while (!terminated && ::stat(knobs_.stallUntil.c_str(), &st) != 0) ::usleep(10000);
      } else {
        pauseFor(std::chrono::milliseconds(knobs_.stallMs));
      }
    }
    // A signal during the stall ends the run with 0 through finish().
    return terminated ? finish(0) : 0;
  }

  int fail(const std::string& line) {
    runLog(line);
    return finish(1);
  }

  // Writes a temporary file named with the pid and renames it over the record, so readers see
  // either no record or a complete one; on any failure the temporary file is removed and
  // tunInboundWritten_ stays false, so finish() won't unlink the record.
  void writeTunInbound(int port) {
    const auto path = tunInboundRecord();
    if (path.empty()) return;
    const auto record = nlohmann::json{{"interface", state_.tunName},
                                       {"proxy", "127.0.0.1:" + std::to_string(port)},
                                       {"pid", ::getpid()}};
    const auto bytes = record.dump() + "\n";
    const auto tmp = path + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) {
      tunInboundWritten_ = true;
    } else {
      ::unlink(tmp.c_str());
    }
  }

  // Removes the record, stops the inbound and every registered service, then undoes the machine's
  // changes; leave_dirty skips the undo only when a signal ended the run.
  int finish(int rc) {
    if (tunInboundWritten_) ::unlink(tunInboundRecord().c_str());
    inbound_.reset();
    for (const auto& service : runServices()) service.stop();
    if (knobs_.leaveDirty && terminated) {
      runLog("收到退出信号,按测试要求不撤销改动");
      return rc;
    }
    // Also undoes when only an adapter name was recorded, covering a failure partway through
    // createAdapter.
    if (state_.enabled() || tunUp_ || !state_.tunName.empty()) tun_.undo();
    runLog("已停止");
    return rc;
  }

  RunKnobs knobs_;
  PhaseWriter phases_;
  TunStateFile state_;
  TunSetup tun_;
  bool tunUp_ = false;
  std::unique_ptr<ProxyInbound> inbound_;
  bool tunInboundWritten_ = false;
};

// Needs exactly one non-empty argument, the configuration path; otherwise it prints usage and
// exits with 2.
int runMain(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].empty()) {
    std::fputs("usage: movaro-core -c <config file>\n", stderr);
    return 2;
  }
  const auto knobs = RunKnobs::load();
  struct sigaction sa {};
  // With ignore_sigterm, SIGTERM is set to SIG_IGN and SIGINT keeps its default action.
  sa.sa_handler = knobs.ignoreSigterm ? SIG_IGN : onTerminate;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  if (!knobs.ignoreSigterm) sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  runLog("movaro-core 启动(pid=" + std::to_string(::getpid()) + ")");
  // The phase file and snapshot paths come from these variables; unset ones become empty paths.
  Run run(knobs, std::getenv("ORVO_PHASE_FILE"), std::getenv("ORVO_DARWIN_TUN_STATE"));
  return run.main(args[0]);
}

}  // namespace

// Registers runMain as the handler for the "-c" option.
MOVARO_CORE_COMMAND("-c", "run with a configuration file under the helper", runMain);

}  // namespace movaro::standin::run
