#pragma once

#include <chrono>

namespace movaro {

class Scheduler;

// The elapsed time of one stopwatch started when the clock is built; unaffected by changes of
// the wall clock.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::microseconds elapsed() const = 0;
};

// Reads the scheduler's monotonic clock, so that tests run it on virtual time.
class StopwatchMonotonicClock final : public MonotonicClock {
 public:
  explicit StopwatchMonotonicClock(const Scheduler& scheduler);
  std::chrono::microseconds elapsed() const override;

 private:
  const Scheduler& scheduler_;
  long long startMicros_;
};

}  // namespace movaro
