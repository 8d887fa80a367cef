#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <QCoro/QCoroTask>

#include "core/async/instant.h"
#include "core/async/timer.h"

class QDateTime;
class QTimeZone;

namespace movaro {

class CancelToken;

// Every delay, timer, deadline and clock read of App goes through this contract, so that tests
// can run on virtual time (FakeScheduler) while the program runs on the system clocks
// (QtScheduler). Used on the event loop's thread only.
class Scheduler {
 public:
  using Duration = std::chrono::microseconds;

  virtual ~Scheduler() = default;

  // Wall clock: may jump (the user sets the clock, the network corrects it).
  virtual Instant now() const = 0;
  // Monotonic clock in microseconds from an arbitrary origin; never jumps.
  virtual std::int64_t monotonicMicros() const = 0;
  // The local calendar: the time zone in which instants are shown to the user.
  virtual QTimeZone localTimeZone() const = 0;

  // Calls `callback` once after `delay` (a negative delay counts as zero).
  [[nodiscard]] virtual Timer singleShot(Duration delay, std::function<void()> callback) = 0;
  // Calls `callback` every `period` (which must be positive) until the timer is cancelled.
  // Missed periods are not made up in a burst.
  [[nodiscard]] virtual Timer periodic(Duration period, std::function<void()> callback) = 0;

  // Local wall time of an instant, and the offset from UTC in force at that instant.
  QDateTime toLocalDateTime(Instant instant) const;
  int localOffsetSeconds(Instant instant) const;

  // Completes after `delay`.
  QCoro::Task<> delay(Duration delay);
  // Completes after `delay` with true, or as soon as `cancel` is cancelled with false.
  QCoro::Task<bool> delay(Duration delay, CancelToken cancel);
};

}  // namespace movaro
