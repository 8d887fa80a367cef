#include "cmd/orvo-helper/helper.h"

#include "cmd/orvo-helper/auth.h"
#include "cmd/orvo-helper/brand.h"
#include "cmd/orvo-helper/log.h"
#include "desktop/helpercfg/text.h"

#include <unistd.h>

#include <set>

namespace movaro::helper {
namespace {

const std::set<std::string> kOwnerVerbs = {"start",     "stop",       "setMode",
                                           "unfixNode", "switchNode", "clearProxy"};

std::string callerText(uint32_t uid, int32_t pid) {
  return "调用方 uid=" + std::to_string(uid) + " pid=" + std::to_string(pid);
}

Reply okStatus(std::string status) {
  return {true, std::move(status), {}, {}, {}};
}
Reply okData(std::string data) {
  return {true, {}, std::move(data), {}, {}};
}

}  // namespace

Helper::Helper(HelperPaths paths, Hooks hooks, ServeLimits limits)
    : paths_(std::move(paths)), hooks_(std::move(hooks)), limits_(limits) {}

void Helper::serve(int fd) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  try {
    auto answer = [&](const Reply& reply) { writeAll(fd, encodeReply(reply), limits_.writeTimeout); };
    const auto cred = hooks_.peerCredentials(fd);
    if (!cred.error.empty()) {
      logLine("⛔ 拒绝连接:读不出调用方身份:" + cred.error);
      answer(Reply::failure("unauthorized: 读不出调用方身份: " + cred.error));
      return;
    }
    const auto console = hooks_.consoleUser();
    if (auto refusal = checkCaller(cred.uid, cred.pid, console.uid, console.error); !refusal.empty()) {
      logLine("⛔ " + refusal);
      answer(Reply::failure("unauthorized: " + refusal));
      return;
    }
    const auto decoded = readCommand(fd, limits_.maxRequestBytes, limits_.readTimeout);
    if (!decoded.command) {
      answer(Reply::failure("bad request: " + decoded.error));
      return;
    }
    answer(dispatch(*decoded.command, cred.uid, cred.pid));
  } catch (const std::exception& e) {
    logLine(std::string("⚠️ 处理请求时发生异常(已拦下,小助手继续运行): ") + e.what());
  } catch (...) {
    logLine("⚠️ 处理请求时发生异常(已拦下,小助手继续运行): unknown");
  }
}

void Helper::rejectBusy(int fd, int slots) const {
  writeAll(
      fd,
      encodeReply(Reply::failure("busy: 同时在线的连接已达上限 " + std::to_string(slots) + ",请稍后再试")),
      limits_.busyWriteTimeout);
  ::close(fd);
}

Reply Helper::dispatch(const Command& c, uint32_t uid, int32_t pid) {
  const auto& verb = c.cmd;
  if (kOwnerVerbs.count(verb)) {
    if (auto owner = requireOwner(uid, pid); !owner.empty()) {
      logLine("⛔ 指令 " + verb + " 被拒(" + callerText(uid, pid) + "):" + owner);
      return Reply::failure("foreign_owner: " + owner);
    }
    const bool withConfig = !helpercfg::TrimSpace(c.config).empty();
    logLine("收到指令 " + verb + "(" + callerText(uid, pid) + ",带配置=" + (withConfig ? "true" : "false") +
            ",参数=" + helpercfg::Quote(c.arg) + ")");
  }
  if (verb == "stop") {
    if (auto err = stop(uid, pid); !err.empty()) {
      logLine("⛔ 指令 stop 被拒(" + callerText(uid, pid) + "):" + err);
      return Reply::failure(err);
    }
    return okStatus(statusStr());
  }
  if (verb == "start") {
    if (auto err = start(uid, pid, c.config); !err.empty()) return Reply::failure(err);
    return okStatus("running");
  }
  if (verb == "status") {
    auto status = statusStr();
    auto reply = okStatus(status);
    reply.phase = childPhase(status);
    return reply;
  }
  if (verb == "version") return okData(std::string(helperVersion));
  if (verb == "setMode" || verb == "unfixNode" || verb == "switchNode") {
    if (auto err = recheckOwner(uid, pid); !err.empty()) {
      logLine("⛔ 指令 " + verb + " 被拒(" + callerText(uid, pid) + "):" + err);
      return Reply::failure(err);
    }
    return relay(verb, c.arg);
  }
  if (verb == "clearProxy") {
    auto err = recheckOwner(uid, pid);
    if (err.empty()) {
      err = hooks_.clearSystemProxy ? hooks_.clearSystemProxy() : "这个版本的小助手还不能还原系统代理";
      if (!err.empty()) return Reply::failure(err);
      return {true, {}, {}, {}, {}};
    }
    logLine("⛔ 指令 clearProxy 被拒(" + callerText(uid, pid) + "):" + err);
    return Reply::failure(err);
  }
  if (verb == "stats" || verb == "delays" || verb == "exitIP" || verb == "urltest" ||
      verb == "urltestCancel" || verb == "currentProxy") {
    return relay(verb, c.arg);
  }
  return Reply::failure("unknown cmd: " + verb);
}

// Until the engine's controller client is built no engine can be asked, so every relayed verb
// gives the neutral answer it gives when the engine is not running.
Reply Helper::relay(const std::string& verb, const std::string& /*arg*/) {
  if (verb == "stats") return okData("0,0");
  if (verb == "delays" || verb == "currentProxy") return okData("{}");
  if (verb == "exitIP") return {true, {}, {}, {}, {}};
  if (verb == "urltest" || verb == "urltestCancel") return okData("ok");
  return okData("fail");
}

std::string Helper::statusStrLocked() const {
  if (child_) return "running";
  if (gate_ && (gateKind_ == "stopping" || gateKind_ == "cleanup" || (startInFlight_ && stopRequested_))) {
    return "stopping";
  }
  return "stopped";
}

std::string Helper::statusStr() {
  std::lock_guard lock(mu_);
  return statusStrLocked();
}

std::string Helper::childPhase(const std::string& status) {
  if (status != "running") return {};
  // The engine lifecycle reads the phase file of its child; until then there is no phase.
  return {};
}

std::string Helper::requireOwner(uint32_t uid, int32_t /*pid*/) {
  bool has;
  uint32_t owner;
  {
    std::lock_guard lock(mu_);
    has = hasOwner_;
    owner = ownerUID_;
  }
  return checkTunnelOwner(has, owner, uid);
}

std::string Helper::recheckOwner(uint32_t uid, int32_t /*pid*/) {
  std::lock_guard lock(mu_);
  auto err = checkTunnelOwner(hasOwner_, ownerUID_, uid);
  return err.empty() ? err : "foreign_owner: " + err;
}

std::string Helper::claimTunnelLocked(uint32_t uid, int32_t /*pid*/) {
  if (auto err = checkTunnelOwner(hasOwner_, ownerUID_, uid); !err.empty()) return "foreign_owner: " + err;
  ownerUID_ = uid;
  hasOwner_ = true;
  return {};
}

GateResult Helper::acquireGate(const std::string& kind, std::chrono::milliseconds longestWait) {
  const auto deadline = std::chrono::steady_clock::now() + longestWait;
  std::unique_lock lock(mu_);
  while (gate_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return {nullptr,
              "上一步(" + gateKind_ + ")还在收尾,已等 " + shortDuration(longestWait) + ",请稍后再试"};
    }
    auto held = gate_->fired;
    lock.unlock();
    held.wait_until(deadline);
    lock.lock();
  }
  gate_ = std::make_shared<Gate>();
  gateKind_ = kind;
  return {gate_, {}};
}

void Helper::releaseGate(const std::shared_ptr<Gate>& gate) {
  {
    std::lock_guard lock(mu_);
    if (gate_ == gate) {
      gate_.reset();
      gateKind_.clear();
    }
  }
  if (gate) gate->fire();
}

void Helper::setGateKind(const std::string& kind) {
  std::lock_guard lock(mu_);
  if (gate_) gateKind_ = kind;
}

// Until the engine lifecycle is built a start takes the gate and the tunnel like a real one and
// then reports that it cannot launch the engine, leaving no owner behind.
std::string Helper::start(uint32_t uid, int32_t pid, const std::string& /*config*/) {
  auto g = acquireGate("starting", std::chrono::seconds(55));
  if (!g.error.empty()) return g.error;
  std::string err;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) {
      err = "小助手正在退出,请稍后重试";
    } else {
      err = claimTunnelLocked(uid, pid);
    }
  }
  if (err.empty()) err = "这个版本的小助手还不能拉起内核";
  {
    std::lock_guard lock(mu_);
    startInFlight_ = false;
    if (!child_) hasOwner_ = false;
  }
  releaseGate(g.gate);
  return err;
}

std::string Helper::stop(uint32_t uid, int32_t /*pid*/) {
  std::lock_guard lock(mu_);
  if (auto err = checkTunnelOwner(hasOwner_, ownerUID_, uid); !err.empty()) return "foreign_owner: " + err;
  if (shutdown_) return {};
  if (startInFlight_) {
    stopRequested_ = true;
    return {};
  }
  if (gate_) return {};
  child_.reset();
  hasOwner_ = false;
  return {};
}

void Helper::beginShutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
}

}  // namespace movaro::helper
