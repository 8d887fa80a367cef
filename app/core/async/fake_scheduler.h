#pragma once

#include <memory>
#include <optional>

#include "core/async/scheduler.h"

namespace movaro {

// Virtual time for tests. Nothing happens until advance(): it moves both clocks forward and
// fires every timer that falls due within the window in order of due time (then of creation),
// including timers created by the callbacks themselves. The wall clock can be set apart from
// the monotonic one to simulate a clock change.
class FakeScheduler final : public Scheduler {
 public:
  // Starts with monotonic time 0, the given wall time and the UTC calendar.
  explicit FakeScheduler(Instant wallStart = Instant::fromMillisSinceEpoch(1735689600000));  // 2025-01-01Z
  ~FakeScheduler() override;

  Instant now() const override;
  std::int64_t monotonicMicros() const override;
  QTimeZone localTimeZone() const override;
  Timer singleShot(Duration delay, std::function<void()> callback) override;
  Timer periodic(Duration period, std::function<void()> callback) override;

  // Moves time forward by `duration` (negative counts as zero), firing due timers on the way.
  // advance(0) fires what is already due.
  void advance(Duration duration);
  // Moves time to the next due timer, fires everything due then; false when no timer is pending.
  bool advanceToNextTimer();

  // Sets the wall clock without moving monotonic time or firing timers.
  void setWallClock(Instant wall);
  void jumpWallClock(Duration by);
  void setLocalTimeZone(const QTimeZone& zone);

  // Timers that are active (pending one-shots and running periodic timers).
  int pendingTimerCount() const;
  // Time from now until the earliest pending timer is due.
  std::optional<Duration> timeUntilNextTimer() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace movaro
