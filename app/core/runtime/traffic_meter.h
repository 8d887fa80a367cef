#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "core/async/liveness.h"
#include "core/async/registration.h"
#include "core/async/sync_broadcast.h"
#include "core/async/timer.h"
#include "core/model/traffic.h"

namespace movaro {

class Scheduler;

// Samples the tunnel's rates once a second while a connection is followed and the app is in
// front, and publishes the growing series for the traffic chart.
class TrafficMeter {
 public:
  // None when the platform has no sample; a failure counts as none.
  using Sampler = std::function<QCoro::Task<std::optional<TrafficSample>>()>;

  TrafficMeter(Scheduler& scheduler, Sampler sampler, std::chrono::microseconds period = std::chrono::seconds(1));
  ~TrafficMeter();
  TrafficMeter(const TrafficMeter&) = delete;
  TrafficMeter& operator=(const TrafficMeter&) = delete;

  // Starts or stops following a connection; `since` is when it came up.
  void follow(bool connected, std::optional<Instant> since = std::nullopt);
  void setForeground(bool value);
  // One sampling step (the timer's).
  QCoro::Task<> sampleOnce();

  const TrafficSeries& series() const { return series_; }
  [[nodiscard]] Registration changes(std::function<void(const TrafficSeries&)> listener) {
    return changes_.listen(std::move(listener));
  }
  bool isTimerRunning() const { return timer_.isActive(); }

 private:
  void publish(TrafficSeries series);
  void resetAndPublish(std::optional<Instant> since);
  void syncTimer();

  Scheduler& scheduler_;
  Sampler sampler_;
  std::chrono::microseconds period_;
  SyncBroadcast<TrafficSeries> changes_;
  TrafficSeries series_;
  bool following_ = false;
  bool foreground_ = true;
  bool sampling_ = false;
  std::uint64_t generation_ = 0;
  TrafficSample lastSample_;
  Timer timer_;
  // Samples in flight when the meter goes away must not touch it.
  Liveness alive_;
};

}  // namespace movaro
