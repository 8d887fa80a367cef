#pragma once

#include "cmd/orvo-helper/hooks.h"
#include "cmd/orvo-helper/paths.h"
#include "cmd/orvo-helper/protocol.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string_view>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace movaro::helper {

struct ServeLimits {
  std::size_t maxRequestBytes = kMaxRequestBytes;
  std::chrono::milliseconds readTimeout = std::chrono::seconds(15);
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds busyWriteTimeout = std::chrono::seconds(2);
};

// One long operation (start, stop, crash cleanup); fired when it ends.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> fired = promise.get_future().share();
  std::once_flag once;

  void fire() {
    std::call_once(once, [this] { promise.set_value(); });
  }
};

struct GateResult {
  std::shared_ptr<Gate> gate;
  std::string error;
};

// Every wait of the engine lifecycle; tests shorten them.
struct LifecycleTimings {
  std::chrono::milliseconds startGateWait = std::chrono::seconds(55);
  std::chrono::milliseconds cleanupGateWait = std::chrono::seconds(70);
  std::chrono::milliseconds gracefulWait = std::chrono::seconds(25);
  std::chrono::milliseconds killWait = std::chrono::seconds(5);
  std::chrono::milliseconds sweepBudget = std::chrono::seconds(20);
  std::chrono::milliseconds shutdownBudget = std::chrono::seconds(38);
  std::chrono::milliseconds shutdownGateWaitCap = std::chrono::seconds(8);
  std::chrono::milliseconds shutdownKillWait = std::chrono::milliseconds(1500);
};

struct EngineChild;
struct ControlPlane;

// The service's state behind one lock: the tunnel owner, the gate and the engine's status.
class Helper {
 public:
  Helper(HelperPaths paths, Hooks hooks, ServeLimits limits = {}, LifecycleTimings timings = {});
  // Waits for the watcher and stop tasks still running.
  ~Helper();

  // One exchange on an accepted connection; always closes it.
  void serve(int fd);
  // The answer for a connection that found no free slot; closes it.
  void rejectBusy(int fd, int slots) const;

  Reply dispatch(const Command& command, uint32_t uid, int32_t pid);

  std::string statusStr();
  std::string childPhase(const std::string& status);

  std::string requireOwner(uint32_t uid, int32_t pid);
  std::string recheckOwner(uint32_t uid, int32_t pid);

  GateResult acquireGate(const std::string& kind, std::chrono::milliseconds longestWait);
  // As above; `onAcquired` runs under the lock in the step that records the new gate and may
  // refuse it (the gate is then dropped and its text returned).
  GateResult acquireGate(const std::string& kind, std::chrono::milliseconds longestWait,
                         const std::function<std::string()>& onAcquired);
  void releaseGate(const std::shared_ptr<Gate>& gate);
  void setGateKind(const std::string& kind);

  std::string start(uint32_t uid, int32_t pid, const std::string& config);
  std::string stop(uint32_t uid, int32_t pid);

  // The signal reaper's first step: no start may begin afterwards.
  void beginShutdown();
  // The signal reaper after the signal: stops the engine, cleans up what is owed and returns when
  // the process may exit, within the shutdown budget.
  void shutdownAfterSignal();

  // Stops an engine: SIGTERM, then SIGKILL and a network sweep when it does not end in time.
  void gracefulStop(const std::shared_ptr<EngineChild>& child);
  void drainCleanup();

  const HelperPaths& paths() const { return paths_; }
  const Hooks& hooks() const { return hooks_; }

 protected:
  // Who may call a verb: anyone the socket let in, or the user who owns the tunnel (anyone while
  // no one does).
  enum class Caller { anyone, owner };
  struct VerbHandler {
    std::string_view verb;
    Caller caller;
    Reply (Helper::*handle)(const Command& command, uint32_t uid, int32_t pid);
  };
  static const VerbHandler kVerbs[];

  Reply onStop(const Command& command, uint32_t uid, int32_t pid);
  Reply onStart(const Command& command, uint32_t uid, int32_t pid);
  Reply onStatus(const Command& command, uint32_t uid, int32_t pid);
  Reply onVersion(const Command& command, uint32_t uid, int32_t pid);
  // A relayed verb that changes the running engine: the owner is checked again under the lock.
  Reply onOwnedRelay(const Command& command, uint32_t uid, int32_t pid);
  Reply onClearProxy(const Command& command, uint32_t uid, int32_t pid);
  Reply onRelay(const Command& command, uint32_t uid, int32_t pid);

  std::string claimTunnelLocked(uint32_t uid, int32_t pid);
  std::string statusStrLocked() const;
  Reply relay(const std::string& verb, const std::string& arg);

  void watch(std::shared_ptr<EngineChild> child, int logFd);
  void stopTask(std::shared_ptr<EngineChild> child, std::shared_ptr<Gate> gate);
  // With no engine left to replace a local-proxy one, the user's proxy comes back at once.
  void restoreProxyIfRecorded(std::optional<std::chrono::steady_clock::time_point> deadline);
  void spawnTask(std::function<void()> task);
  // Engines taken out of the record by a start or a stop that are still being stopped: shutdown
  // ends them too. Called with the lock held; `releaseEngine` takes the lock itself.
  void holdEngineLocked(const std::shared_ptr<EngineChild>& child);
  void releaseEngine(const std::shared_ptr<EngineChild>& child);
  void point(std::string_view name) const;

  HelperPaths paths_;
  Hooks hooks_;
  ServeLimits limits_;
  LifecycleTimings timings_;
  // The controller transport, rate sampler and latency tracker of the relayed verbs.
  std::unique_ptr<ControlPlane> control_;

  std::mutex mu_;
  uint32_t ownerUID_ = 0;
  bool hasOwner_ = false;
  std::shared_ptr<Gate> gate_;
  std::string gateKind_;
  std::shared_ptr<EngineChild> child_;
  std::vector<std::shared_ptr<EngineChild>> inHand_;
  bool shutdown_ = false;
  bool startInFlight_ = false;
  bool stopRequested_ = false;
  bool needCleanup_ = false;

  std::mutex tasksMu_;
  std::condition_variable tasksIdle_;
  int tasks_ = 0;
};

}  // namespace movaro::helper
