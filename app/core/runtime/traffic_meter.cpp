/*
 * Runs a periodic sampler while a connection is followed and the app is in the foreground, appends
 * each sample to a series and broadcasts the series. follow and setForeground change those two
 * conditions, and syncTimer then starts or cancels the timer to match. Each reset bumps a
 * generation counter, so a sample started before the reset is dropped when it returns.
 */
#include "core/runtime/traffic_meter.h"

#include <algorithm>
#include <exception>

#include "core/async/detach.h"
#include "core/async/scheduler.h"

namespace movaro {

TrafficMeter::TrafficMeter(Scheduler& scheduler, Sampler sampler, std::chrono::microseconds period)
    : scheduler_(scheduler), sampler_(std::move(sampler)), period_(period) {}

TrafficMeter::~TrafficMeter() {
  // Liveness ends before the timer is cancelled so that a sample still awaiting the sampler sees
  // the meter gone and returns without touching it.
  alive_.end();
  timer_.cancel();
}

void TrafficMeter::follow(bool connected, std::optional<Instant> since) {
  if (connected != following_) {
    following_ = connected;
    resetAndPublish(connected ? since : std::nullopt);
    syncTimer();
    return;
  }
  // An unchanged connection state with a new start time updates only the series' start and keeps
  // its samples.
  if (connected && since && since != series_.since) {
    TrafficSeries next = series_;
    next.since = since;
    publish(std::move(next));
  }
}

void TrafficMeter::setForeground(bool value) {
  if (value == foreground_) return;
  foreground_ = value;
  // The chart restarts empty after the app was in the background.
  if (value && following_) resetAndPublish(series_.since);
  syncTimer();
}

QCoro::Task<> TrafficMeter::sampleOnce() {
  // The sampling_ flag keeps the next tick from calling a slow sampler again before it has
  // returned.
  if (!following_ || !foreground_ || sampling_) co_return;
  const auto alive = alive_.watch();
  sampling_ = true;
  const std::uint64_t generation = generation_;
  std::optional<TrafficSample> sample;
  try {
    sample = co_await sampler_();
  } catch (...) {
    sample.reset();
  }
  if (!alive) co_return;
  sampling_ = false;
  if (generation != generation_ || !following_ || !foreground_) co_return;
  // A missing or failed sample repeats the previous values, and negative rates are clamped to
  // zero.
  TrafficSample next = lastSample_;
  if (sample) next = TrafficSample{std::max<std::int64_t>(sample->up, 0), std::max<std::int64_t>(sample->down, 0)};
  lastSample_ = next;
  publish(series_.append(next));
}

void TrafficMeter::publish(TrafficSeries series) {
  series_ = std::move(series);
  changes_.publish(series_);
}

void TrafficMeter::resetAndPublish(std::optional<Instant> since) {
  ++generation_;
  lastSample_ = TrafficSample{};
  publish(TrafficSeries{{}, since});
}

void TrafficMeter::syncTimer() {
  const bool wanted = following_ && foreground_;
  if (wanted && !timer_.isActive()) {
    timer_ = scheduler_.periodic(period_, [this] { detach(sampleOnce()); });
  } else if (!wanted) {
    timer_.cancel();
  }
}

}  // namespace movaro
