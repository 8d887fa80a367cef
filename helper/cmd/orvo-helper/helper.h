#pragma once

#include "cmd/orvo-helper/hooks.h"
#include "cmd/orvo-helper/paths.h"
#include "cmd/orvo-helper/protocol.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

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

// The running engine; the engine lifecycle owns what it holds.
struct EngineChild {
  int pid = 0;
};

// The service's state behind one lock: the tunnel owner, the gate and the engine's status.
class Helper {
 public:
  Helper(HelperPaths paths, Hooks hooks, ServeLimits limits = {});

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
  void releaseGate(const std::shared_ptr<Gate>& gate);
  void setGateKind(const std::string& kind);

  std::string start(uint32_t uid, int32_t pid, const std::string& config);
  std::string stop(uint32_t uid, int32_t pid);

  // The signal reaper's first step: no start may begin afterwards.
  void beginShutdown();

  const HelperPaths& paths() const { return paths_; }
  const Hooks& hooks() const { return hooks_; }

 protected:
  std::string claimTunnelLocked(uint32_t uid, int32_t pid);
  std::string statusStrLocked() const;
  Reply relay(const std::string& verb, const std::string& arg);

  HelperPaths paths_;
  Hooks hooks_;
  ServeLimits limits_;

  std::mutex mu_;
  uint32_t ownerUID_ = 0;
  bool hasOwner_ = false;
  std::shared_ptr<Gate> gate_;
  std::string gateKind_;
  std::shared_ptr<EngineChild> child_;
  bool shutdown_ = false;
  bool startInFlight_ = false;
  bool stopRequested_ = false;
};

}  // namespace movaro::helper
