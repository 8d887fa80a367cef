/*
 * Names the connect outcomes and implements ConnectDeadline. ConnectDeadline is a one-shot timer
 * that can be paused: arm notes the monotonic time and schedules the remaining budget, pause
 * charges the time used so far, resume re-arms with what is left, and cancel disables it for good.
 */
#include "core/runtime/connect_attempt.h"

#include <algorithm>
#include <array>

#include "core/async/scheduler.h"
#include "core/contracts/monotonic_clock.h"
#include "core/model/enum_names.h"

namespace movaro {

namespace {
constexpr std::array<const char*, 5> kOutcomeNames{"pending", "connected", "failed", "aborted", "ignored"};
}  // namespace

QString toName(ConnectOutcome value) { return enum_names::nameOf(kOutcomeNames, value); }

ConnectDeadline::ConnectDeadline(Scheduler& scheduler, const MonotonicClock& clock, Duration remaining,
                                 std::function<void()> onExpire)
    : scheduler_(scheduler), clock_(clock), remaining_(remaining), onExpire_(std::move(onExpire)) {}

void ConnectDeadline::arm() {
  armedAt_ = clock_.elapsed();
  // The expiry may drop the last owner of the deadline, so the callback keeps its own.
  timer_ = scheduler_.singleShot(remaining_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->timer_ = Timer();
    if (self->cancelled_) return;
    self->expired_ = true;
    // A copy, so the callback outlives the call even if onExpire drops the deadline's last owner.
    auto onExpire = self->onExpire_;
    onExpire();
  });
}

void ConnectDeadline::pause() {
  if (!timer_.isActive() || cancelled_) return;
  timer_.cancel();
  // Example: with 60 s remaining, a pause 45 s after arming leaves 15 s. The result is clamped at
  // zero.
  remaining_ = std::max(Duration(0), remaining_ - (clock_.elapsed() - armedAt_));
}

void ConnectDeadline::resume() {
  // An expired or cancelled deadline never re-arms.
  if (cancelled_ || expired_ || timer_.isActive()) return;
  arm();
}

void ConnectDeadline::cancel() {
  cancelled_ = true;
  timer_.cancel();
}

}  // namespace movaro
