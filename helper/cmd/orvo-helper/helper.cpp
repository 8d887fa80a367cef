/*
 * Serves one request per connection and drives the engine's lifecycle. serve checks the peer's
 * identity against the console user, reads one command, and dispatch looks it up in kVerbs; owner
 * verbs also require that no other uid owns the tunnel. Start, stop, crash cleanup and shutdown
 * are serialised by a single gate kept under mu_. The holder of gate_ acts on the engine while the
 * others wait on its fired future. inHand_ keeps engines that are still being stopped visible to
 * shutdown. Background work runs on detached threads counted by tasks_.
 */
#include "cmd/orvo-helper/helper.h"

#include "cmd/orvo-helper/auth.h"
#include "cmd/orvo-helper/brand.h"
#include "cmd/orvo-helper/control.h"
#include "cmd/orvo-helper/engine.h"
#include "cmd/orvo-helper/inject.h"
#include "cmd/orvo-helper/log.h"
#include "cmd/orvo-helper/memory.h"
#include "desktop/helpercfg/text.h"
#include "desktop/helperverbs/verb_names.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace movaro::helper {
namespace {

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

const char* const kCancelledByStop = "已取消:连接过程中收到了断开请求";

Helper::Helper(HelperPaths paths, Hooks hooks, ServeLimits limits, LifecycleTimings timings)
    : paths_(std::move(paths)),
      hooks_(std::move(hooks)),
      limits_(limits),
      timings_(timings),
      control_(std::make_unique<ControlPlane>(paths_.controlSock)) {}

// Blocks until every detached task has finished, because each task captures this.
Helper::~Helper() {
  std::unique_lock lock(tasksMu_);
  tasksIdle_.wait(lock, [this] { return tasks_ == 0; });
}

// The count goes up before the thread exists, so the destructor can never see zero while a task is
// about to run.
void Helper::spawnTask(std::function<void()> task) {
  {
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  std::thread([this, task = std::move(task)] {
    task();
    std::lock_guard lock(tasksMu_);
    --tasks_;
    tasksIdle_.notify_all();
  }).detach();
}

// The caller must hold mu_. A null child is ignored. releaseEngine later removes every entry equal
// to the child.
void Helper::holdEngineLocked(const std::shared_ptr<EngineChild>& child) {
  if (child) inHand_.push_back(child);
}

void Helper::releaseEngine(const std::shared_ptr<EngineChild>& child) {
  std::lock_guard lock(mu_);
  std::erase(inHand_, child);
}

void Helper::point(std::string_view name) const {
  if (hooks_.testPoint) hooks_.testPoint(name);
}

// Destructors run in reverse order, so the connection is closed first. The large-request memory
// release runs last, after the request objects made in the try block are gone.
void Helper::serve(int fd) {
  // Runs last, once the request and everything made from it are freed.
  struct Release {
    const Hooks& hooks;
    bool large = false;
    ~Release() {
      if (large && hooks.releaseFreedMemory) hooks.releaseFreedMemory();
    }
  } release{hooks_};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  try {
    auto answer = [&](const Reply& reply) {
      const std::string bytes = encodeReply(reply);
      if (bytes.size() >= kLargeRequestBytes) release.large = true;
      writeAll(fd, bytes, limits_.writeTimeout);
    };
    // Identity is checked before any request bytes are read, so a refused caller's request is
    // never parsed.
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
    if (decoded.command && decoded.command->config.size() >= kLargeRequestBytes) release.large = true;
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

// The busy refusal uses its own write timeout, then closes the connection.
void Helper::rejectBusy(int fd, int slots) const {
  writeAll(
      fd,
      encodeReply(Reply::failure("busy: 同时在线的连接已达上限 " + std::to_string(slots) + ",请稍后再试")),
      limits_.busyWriteTimeout);
  ::close(fd);
}

// Owner verbs pass requireOwner in dispatch. onOwnedRelay and onClearProxy check again through
// recheckOwner under mu_, because ownership can change between the two checks.
const Helper::VerbHandler Helper::kVerbs[] = {
    {verb::stop, Caller::owner, &Helper::onStop},
    {verb::start, Caller::owner, &Helper::onStart},
    {verb::status, Caller::anyone, &Helper::onStatus},
    {verb::version, Caller::anyone, &Helper::onVersion},
    {verb::setMode, Caller::owner, &Helper::onOwnedRelay},
    {verb::unfixNode, Caller::owner, &Helper::onOwnedRelay},
    {verb::switchNode, Caller::owner, &Helper::onOwnedRelay},
    {verb::clearProxy, Caller::owner, &Helper::onClearProxy},
    {verb::stats, Caller::anyone, &Helper::onRelay},
    {verb::delays, Caller::anyone, &Helper::onRelay},
    {verb::exitIP, Caller::anyone, &Helper::onRelay},
    {verb::urltest, Caller::anyone, &Helper::onRelay},
    {verb::urltestCancel, Caller::anyone, &Helper::onRelay},
    {verb::currentProxy, Caller::anyone, &Helper::onRelay},
};

// Linear lookup by verb name; an unknown verb gets "unknown cmd". Only owner verbs are logged,
// together with whether a non-blank config came with them.
Reply Helper::dispatch(const Command& c, uint32_t uid, int32_t pid) {
  const auto& verb = c.cmd;
  for (const auto& entry : kVerbs) {
    if (entry.verb != verb) continue;
    if (entry.caller == Caller::owner) {
      if (auto owner = requireOwner(uid, pid); !owner.empty()) {
        logLine("⛔ 指令 " + verb + " 被拒(" + callerText(uid, pid) + "):" + owner);
        return Reply::failure("foreign_owner: " + owner);
      }
      const bool withConfig = !helpercfg::TrimSpace(c.config).empty();
      logLine("收到指令 " + verb + "(" + callerText(uid, pid) + ",带配置=" + (withConfig ? "true" : "false") +
              ",参数=" + helpercfg::Quote(c.arg) + ")");
    }
    return (this->*entry.handle)(c, uid, pid);
  }
  return Reply::failure("unknown cmd: " + verb);
}

Reply Helper::onStop(const Command&, uint32_t uid, int32_t pid) {
  if (auto err = stop(uid, pid); !err.empty()) {
    logLine("⛔ 指令 stop 被拒(" + callerText(uid, pid) + "):" + err);
    return Reply::failure(err);
  }
  // stop only hands the work to a background task, so the status returned right after a stop is
  // usually "stopping".
  return okStatus(statusStr());
}

Reply Helper::onStart(const Command& c, uint32_t uid, int32_t pid) {
  if (auto err = start(uid, pid, c.config); !err.empty()) return Reply::failure(err);
  return okStatus("running");
}

Reply Helper::onStatus(const Command&, uint32_t, int32_t) {
  auto status = statusStr();
  auto reply = okStatus(status);
  // A phase is added only while the status is "running".
  reply.phase = childPhase(status);
  return reply;
}

Reply Helper::onVersion(const Command&, uint32_t, int32_t) {
  return okData(std::string(helperVersion));
}

Reply Helper::onOwnedRelay(const Command& c, uint32_t uid, int32_t pid) {
  if (auto err = recheckOwner(uid, pid); !err.empty()) {
    logLine("⛔ 指令 " + c.cmd + " 被拒(" + callerText(uid, pid) + "):" + err);
    return Reply::failure(err);
  }
  return relay(c.cmd, c.arg);
}

Reply Helper::onClearProxy(const Command&, uint32_t uid, int32_t pid) {
  auto err = recheckOwner(uid, pid);
  if (err.empty()) {
    if (hooks_.clearSystemProxy) err = hooks_.clearSystemProxy();
    if (!err.empty()) return Reply::failure(err);
    return {true, {}, {}, {}, {}};
  }
  logLine("⛔ 指令 clearProxy 被拒(" + callerText(uid, pid) + "):" + err);
  return Reply::failure(err);
}

Reply Helper::onRelay(const Command& c, uint32_t, int32_t) {
  return relay(c.cmd, c.arg);
}

Reply Helper::relay(const std::string& verb, const std::string& arg) {
  auto data =
      control(*control_, verb, arg, [this](std::function<void()> task) { spawnTask(std::move(task)); });
  // control returns none for verbs it does not relay, which is reported as an unknown cmd.
  if (!data) return Reply::failure("unknown cmd: " + verb);
  return okData(std::move(*data));
}

// The caller holds mu_. The status is "running" while an engine is recorded. It is "stopping"
// while a stop or cleanup holds the gate, or while a start that was asked to stop holds it.
// Otherwise it is "stopped", which includes an ordinary start still in progress.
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

// child_ is copied under mu_ and the phase file is read outside it; readPhase takes its own lock.
std::string Helper::childPhase(const std::string& status) {
  if (status != "running") return {};
  std::shared_ptr<EngineChild> c;
  {
    std::lock_guard lock(mu_);
    c = child_;
  }
  return c ? c->readPhase(paths_.phaseFilePath) : std::string();
}

std::string Helper::requireOwner(uint32_t uid, int32_t /*pid*/) {
  bool has;
  uint32_t owner;
  {
    std::lock_guard lock(mu_);
    has = hasOwner_;
    owner = ownerUID_;
  }
  // Returns the text without a prefix; dispatch adds "foreign_owner:" itself.
  return checkTunnelOwner(has, owner, uid);
}

std::string Helper::recheckOwner(uint32_t uid, int32_t /*pid*/) {
  std::lock_guard lock(mu_);
  auto err = checkTunnelOwner(hasOwner_, ownerUID_, uid);
  return err.empty() ? err : "foreign_owner: " + err;
}

// The caller holds mu_. The same uid may claim again; a different uid gets a refusal while an
// owner is recorded.
std::string Helper::claimTunnelLocked(uint32_t uid, int32_t /*pid*/) {
  if (auto err = checkTunnelOwner(hasOwner_, ownerUID_, uid); !err.empty()) return "foreign_owner: " + err;
  ownerUID_ = uid;
  hasOwner_ = true;
  return {};
}

GateResult Helper::acquireGate(const std::string& kind, std::chrono::milliseconds longestWait) {
  return acquireGate(kind, longestWait, nullptr);
}

// Loops while the gate is held. Each pass copies the holder's future, drops mu_ while waiting so
// the holder can release, then checks again, since another waiter may have taken the gate first.
// onAcquired runs under mu_ in the same step that takes the gate, and any non-empty text refuses
// without taking it.
GateResult Helper::acquireGate(const std::string& kind, std::chrono::milliseconds longestWait,
                               const std::function<std::string()>& onAcquired) {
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
  if (onAcquired) {
    if (auto refusal = onAcquired(); !refusal.empty()) return {nullptr, refusal};
  }
  gate_ = std::make_shared<Gate>();
  gateKind_ = kind;
  return {gate_, {}};
}

void Helper::releaseGate(const std::shared_ptr<Gate>& gate) {
  {
    std::lock_guard lock(mu_);
    // Clears gate_ only when it is still this gate, so a late release cannot drop a newer holder.
    // fire always runs to wake waiters.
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

std::string Helper::start(uint32_t uid, int32_t pid, const std::string& config) {
  std::shared_ptr<EngineChild> earlier;
  // The start marks itself in flight in the same step that takes the gate, so a stop can never
  // find the gate held by a start that it cannot ask to stop.
  auto g = acquireGate("starting", timings_.startGateWait, [&]() -> std::string {
    if (shutdown_) return "小助手正在退出,请稍后重试";
    if (auto err = claimTunnelLocked(uid, pid); !err.empty()) return err;
    startInFlight_ = true;
    stopRequested_ = false;
    // A recorded engine is taken out and kept in inHand_. It is stopped before the new launch, and
    // shutdown can still find it meanwhile.
    earlier = std::move(child_);
    child_.reset();
    holdEngineLocked(earlier);
    return {};
  });
  if (!g.gate) return g.error;
  point("start:claimed");

  std::string err;
  std::shared_ptr<EngineChild> launched;
  try {
    if (earlier) {
      setGateKind("stopping");
      gracefulStop(earlier);
      releaseEngine(earlier);
      setGateKind("starting");
    }
    // Any crash sweep the watcher left owed runs now, while this start holds the gate and before
    // the new configuration is built.
    drainCleanup();
    {
      // A shutdown that came while the earlier engine was stopping must not find a new one after it.
      std::lock_guard lock(mu_);
      if (shutdown_) throw std::runtime_error("小助手正在退出,请稍后重试");
    }

    // Fast mode launches a local-proxy engine and later points the system proxy at injected.port.
    // The other mode clears any system proxy before its config is injected.
    const bool fast = isFastMode(config);
    InjectEnv env{hooks_.controlledDirs, hooks_.pickTunAddrs, paths_.controlSock,
                  hooks_.pickLocalPort ? hooks_.pickLocalPort : std::function<int(int)>(pickLocalPort)};
    if (!env.controlledDirs) env.controlledDirs = [] { return ControlledDirs{}; };
    Injected injected;
    if (fast) {
      injected = injectFastConfig(config, env);
    } else {
      if (hooks_.clearSystemProxy) hooks_.clearSystemProxy();
      injected = injectDesktopConfig(config, env);
    }
    if (!injected.error.empty()) throw std::runtime_error(injected.error);
    for (const auto& note : injected.notes) logLine("配置白名单:" + note);

    if (!hooks_.launchCore) throw std::runtime_error("没有拉起内核的办法");
    const auto launch = hooks_.launchCore(injected.bytes);
    if (!launch.error.empty()) throw std::runtime_error(launch.error);
    launched = std::make_shared<EngineChild>();
    launched->pid = launch.pid;
    launched->localProxy = fast;

    // A stop can be noticed at three points: right after launch, before the engine is recorded;
    // right after the watcher starts; and at the end, under the lock that ends the start. Each
    // path stops the engine itself and returns kCancelledByStop.
    bool recorded = false;
    {
      std::lock_guard lock(mu_);
      const bool asked = stopRequested_;
      stopRequested_ = false;
      // After a stop or shutdown during launch, the engine is never recorded. stopAsked makes the
      // watcher skip the crash sweep, and inHand_ keeps it visible to shutdown.
      if (asked || shutdown_) {
        launched->stopAsked = true;
        holdEngineLocked(launched);
      } else {
        child_ = launched;
        recorded = true;
      }
    }
    // The watcher starts on every path, so the child is reaped and done fires; gracefulStop waits
    // on that.
    spawnTask([this, c = launched, fd = launch.logFd] { watch(c, fd); });
    if (!recorded) {
      logLine("刚拉起内核就收到断开/退出请求,立刻停掉(pid=" + std::to_string(launched->pid) + ")");
      setGateKind("stopping");
      gracefulStop(launched);
      releaseEngine(launched);
      throw std::runtime_error(kCancelledByStop);
    }
    bool took = false;
    {
      std::lock_guard lock(mu_);
      if (stopRequested_) {
        stopRequested_ = false;
        if (child_ == launched) {
          child_.reset();
          hasOwner_ = false;
        }
        holdEngineLocked(launched);
        took = true;
      }
    }
    if (took) {
      logLine("连接刚建立就收到断开请求,立刻停掉(pid=" + std::to_string(launched->pid) + ")");
      setGateKind("stopping");
      gracefulStop(launched);
      releaseEngine(launched);
      throw std::runtime_error(kCancelledByStop);
    }
    point("start:launched");
    // The system proxy is set only after the engine is recorded and no stop has come.
    if (fast && injected.port > 0 && hooks_.setSystemProxy) hooks_.setSystemProxy(injected.port);
    logLine("已拉起 orvo-core pid=" + std::to_string(launched->pid) + "(模式=" + (fast ? "代收点" : "虚拟网卡") + ")");
  } catch (const std::exception& e) {
    err = e.what();
  }

  // The start ends here. A stop that arrived after the last look above is decided under the same
  // lock that ends the start; a successful start gives its gate up in that same step, so a later
  // stop finds the engine recorded and no gate held.
  std::shared_ptr<EngineChild> late;
  bool keepGate = false;
  {
    std::lock_guard lock(mu_);
    // For example, if a start fails, keepGate is true and ownership is dropped because child_ is
    // empty. If a start succeeds with no stop pending, the gate is cleared right here and fired
    // below.
    startInFlight_ = false;
    if (stopRequested_) {
      stopRequested_ = false;
      if (launched && child_ == launched) {
        late = child_;
        child_.reset();
        holdEngineLocked(late);
      }
    }
    if (!child_) hasOwner_ = false;
    keepGate = late || !err.empty();
    if (late) gateKind_ = "stopping";
    if (!keepGate && gate_ == g.gate) {
      gate_.reset();
      gateKind_.clear();
    }
  }
  if (late) {
    logLine("连接刚建立就收到断开请求,立刻停掉(pid=" + std::to_string(late->pid) + ")");
    if (hooks_.clearSystemProxy) hooks_.clearSystemProxy();
    gracefulStop(late);
    releaseEngine(late);
    drainCleanup();
    err = kCancelledByStop;
  }
  // On any error, the proxy is cleared only if a recorded proxy port is above zero.
  if (!err.empty()) restoreProxyIfRecorded(std::nullopt);
  if (keepGate) {
    releaseGate(g.gate);
  } else {
    // gate_ was already cleared under the lock; firing wakes the waiters.
    g.gate->fire();
  }
  return err;
}

// A stop while shutting down is a no-op. During an in-flight start it only sets stopRequested_ for
// that start to act on. While another gate holder works it returns at once. Otherwise it takes the
// engine, drops ownership and holds the gate as "stopping" while a task stops the engine. Each of
// these cases returns empty.
std::string Helper::stop(uint32_t uid, int32_t /*pid*/) {
  std::shared_ptr<EngineChild> taken;
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mu_);
    if (auto err = checkTunnelOwner(hasOwner_, ownerUID_, uid); !err.empty()) return "foreign_owner: " + err;
    control_->tracker.Cancel();
    if (shutdown_) return {};
    if (startInFlight_) {
      stopRequested_ = true;
      return {};
    }
    if (gate_) return {};
    taken = std::move(child_);
    child_.reset();
    hasOwner_ = false;
    if (!taken) return {};
    holdEngineLocked(taken);
    gate_ = gate = std::make_shared<Gate>();
    gateKind_ = "stopping";
  }
  spawnTask([this, taken, gate] { stopTask(taken, gate); });
  return {};
}

// The proxy is cleared first, then the engine is stopped, then any owed sweep runs. The gate is
// released even after an exception.
void Helper::stopTask(std::shared_ptr<EngineChild> child, std::shared_ptr<Gate> gate) {
  try {
    if (hooks_.clearSystemProxy) hooks_.clearSystemProxy();
    gracefulStop(child);
    releaseEngine(child);
    drainCleanup();
  } catch (const std::exception& e) {
    releaseEngine(child);
    logLine(std::string("⚠️ 断开协程异常(已拦下): ") + e.what());
  }
  releaseGate(gate);
}

// Reaps the child, retrying waitpid on EINTR, closes its log and fires done. An exit nobody asked
// for sets needCleanup_ and tries to take the gate as "cleanup". If that wait times out, the flag
// stays for the next gate holder's drainCleanup.
void Helper::watch(std::shared_ptr<EngineChild> child, int logFd) {
  try {
    int status = 0;
    while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (logFd >= 0) close(logFd);
    child->markExited();
    bool asked;
    {
      std::lock_guard lock(mu_);
      asked = child->stopAsked;
      if (child_ == child) {
        child_.reset();
        hasOwner_ = false;
      }
      if (!asked) needCleanup_ = true;
    }
    if (asked) return;
    logLine("⚠️ orvo-core 异常退出,准备兜底清理网络");
    auto g = acquireGate("cleanup", timings_.cleanupGateWait);
    if (!g.gate) {
      logLine("兜底清理没等到闸门(" + g.error + "),标记留着,由下一个拿到闸门的人处理");
      return;
    }
    drainCleanup();
    releaseGate(g.gate);
  } catch (const std::exception& e) {
    child->markExited();
    logLine(std::string("⚠️ 内核监视协程异常(已拦下): ") + e.what());
  }
}

// The flag is read and cleared under mu_, so a single owed sweep runs once; the sweep itself runs
// outside the lock.
void Helper::drainCleanup() {
  bool owed;
  {
    std::lock_guard lock(mu_);
    owed = needCleanup_;
    needCleanup_ = false;
  }
  if (!owed) return;
  logLine("清理上一次内核崩溃残留的路由/DNS");
  if (hooks_.networkSweep) hooks_.networkSweep(timings_.sweepBudget);
}

// Sends SIGTERM and waits gracefulWait. If the engine has not exited, it sends SIGKILL and waits
// killWait. A kill is always followed by a network sweep, even when the process has not been
// reaped.
void Helper::gracefulStop(const std::shared_ptr<EngineChild>& child) {
  child->stopAsked = true;
  // A shutdown may have ended it already; its pid may belong to another process by now.
  const bool ended = child->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  if (!ended) kill(child->pid, SIGTERM);
  if (ended || child->done.wait_for(timings_.gracefulWait) == std::future_status::ready) {
    logLine("orvo-core 已优雅停止");
    return;
  }
  logLine("orvo-core 优雅停止超时(" + shortDuration(timings_.gracefulWait) + "),强杀 + 兜底清理");
  kill(child->pid, SIGKILL);
  if (child->done.wait_for(timings_.killWait) != std::future_status::ready) {
    logLine("⚠️ 强杀后 5 秒仍未回收(进程可能卡在内核态),继续收尾");
  }
  if (hooks_.networkSweep) hooks_.networkSweep(timings_.sweepBudget);
}

// Acts only when a proxy port is recorded. With a deadline, it uses the time-bounded clear when
// that hook exists.
void Helper::restoreProxyIfRecorded(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!hooks_.recordedProxyPort || hooks_.recordedProxyPort() <= 0) return;
  if (deadline && hooks_.clearSystemProxyBy) {
    hooks_.clearSystemProxyBy(*deadline);
  } else if (hooks_.clearSystemProxy) {
    hooks_.clearSystemProxy();
  }
}

// Only marks the shutdown, so new starts are refused and stops do nothing; shutdownAfterSignal
// ends the engines.
void Helper::beginShutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
}

// Takes the engine recorded in child_ and any in-hand engine that is still running. It sends each
// SIGTERM, waits, kills any that remain, and sweeps with whatever budget is left.
void Helper::shutdownAfterSignal() {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + timings_.shutdownBudget;
  const auto left = [&] { return duration_cast<milliseconds>(deadline - steady_clock::now()); };
  try {
    std::shared_ptr<Gate> held;
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
      held = gate_;
    }
    if (held) {
      // For example, with 8s left and a 5s cap, it waits 2s for the current gate holder.
      const auto wait = std::min(left() / 4, timings_.shutdownGateWaitCap);
      const auto started = steady_clock::now();
      if (held->fired.wait_for(wait) != std::future_status::ready) {
        logLine("退出:在途的操作没能在 " + shortDuration(duration_cast<milliseconds>(steady_clock::now() - started)) +
                " 内走完,继续");
      }
    }
    // The recorded engine and every engine a start or a stop still has in hand.
    std::vector<std::shared_ptr<EngineChild>> engines;
    {
      std::lock_guard lock(mu_);
      if (child_) engines.push_back(std::move(child_));
      child_.reset();
      hasOwner_ = false;
      for (const auto& c : inHand_) {
        if (c->done.wait_for(milliseconds(0)) != std::future_status::ready) engines.push_back(c);
      }
    }
    if (engines.empty()) {
      drainCleanup();
      restoreProxyIfRecorded(deadline);
      return;
    }
    for (const auto& c : engines) {
      c->stopAsked = true;
      kill(c->pid, SIGTERM);
    }
    const auto started = steady_clock::now();
    // With a 10s budget and a 3s sweep budget, engines get about 7s after SIGTERM. The wait never
    // drops below 2s, even when little budget remains.
    const auto termDeadline = started + std::max(left() - timings_.sweepBudget, milliseconds(2000));
    bool allEnded = true;
    // The wait comes before the &&, so every engine is waited on against the one shared deadline.
    for (const auto& c : engines) allEnded = c->done.wait_until(termDeadline) == std::future_status::ready && allEnded;
    if (allEnded) {
      logLine("orvo-core 已优雅停止");
      drainCleanup();
      restoreProxyIfRecorded(deadline);
      return;
    }
    logLine("退出时内核 " + shortDuration(duration_cast<milliseconds>(steady_clock::now() - started)) +
            " 内没收尾完,强杀");
    for (const auto& c : engines) {
      if (c->done.wait_for(milliseconds(0)) != std::future_status::ready) kill(c->pid, SIGKILL);
    }
    const auto killDeadline = steady_clock::now() + timings_.shutdownKillWait;
    for (const auto& c : engines) c->done.wait_until(killDeadline);
    // The sweep gets the remaining time, clamped to zero once the budget is spent.
    if (hooks_.networkSweep) hooks_.networkSweep(std::max(left(), milliseconds(0)));
  } catch (const std::exception& e) {
    logLine(std::string("⚠️ 退出流程异常(已拦下,直接退出): ") + e.what());
  }
}

}  // namespace movaro::helper
