/*
 * Measures elapsed time as the scheduler's monotonic microsecond count now minus the count read
 * once at construction.
 */
#include "core/contracts/monotonic_clock.h"

#include "core/async/scheduler.h"

namespace movaro {

StopwatchMonotonicClock::StopwatchMonotonicClock(const Scheduler& scheduler)
    : scheduler_(scheduler), startMicros_(scheduler.monotonicMicros()) {}

std::chrono::microseconds StopwatchMonotonicClock::elapsed() const {
  return std::chrono::microseconds(scheduler_.monotonicMicros() - startMicros_);
}

}  // namespace movaro
