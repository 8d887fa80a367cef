#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "PathMonitor.h"
#include "core/async/timer.h"

namespace movaro {
class Scheduler;
}

namespace movaro::runner {

// The process's one path monitor and its latest network snapshot: {"kind", "expensive",
// "constrained", "iface"}. A change is handed to the listener on the main thread once the path
// has been quiet for 0.6 s, with the snapshot current then. Built once by the start-up.
class NetworkWatch {
 public:
  using Snapshot = nlohmann::ordered_json;

  NetworkWatch(Scheduler& scheduler, std::unique_ptr<PathMonitor> monitor);
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

  static Snapshot snapshotOf(const NetworkPath& path);

  // Any thread; later calls do nothing.
  void startIfNeeded();
  // Starts the monitor if needed; any thread.
  Snapshot snapshot();
  // Main thread; empty to stop listening.
  void setOnChange(std::function<void(const Snapshot&)> onChange);

 private:
  void update(const NetworkPath& path);
  void changed();

  Scheduler& scheduler_;
  std::unique_ptr<PathMonitor> monitor_;
  std::mutex lock_;
  Snapshot latest_;
  bool started_ = false;
  std::function<void(const Snapshot&)> onChange_;
  Timer debounce_;
  std::shared_ptr<NetworkWatch*> self_;
};

}  // namespace movaro::runner
