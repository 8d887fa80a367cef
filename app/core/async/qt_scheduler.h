#pragma once

#include <memory>

#include "core/async/scheduler.h"

namespace movaro {

// The scheduler of the program: QTimer on the event loop, the system wall clock, a steady clock
// and the system time zone. The one place that touches them.
class QtScheduler final : public Scheduler {
 public:
  QtScheduler();
  ~QtScheduler() override;

  Instant now() const override;
  std::int64_t monotonicMicros() const override;
  QTimeZone localTimeZone() const override;
  Timer singleShot(Duration delay, std::function<void()> callback) override;
  Timer periodic(Duration period, std::function<void()> callback) override;

 private:
  struct Clock;
  std::unique_ptr<Clock> clock_;
};

}  // namespace movaro
