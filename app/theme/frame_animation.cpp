/*
 * Drives a FrameAnimation from a periodic scheduler timer, turning elapsed monotonic time into
 * clamped progress for the tick callback.
 */
#include "theme/frame_animation.h"

#include <algorithm>

#include "core/async/scheduler.h"

namespace movaro {

void FrameAnimation::start(Scheduler* scheduler, std::chrono::milliseconds duration, Tick tick) {
  stop();
  if (!scheduler || duration.count() <= 0) {
    tick(1.0);
    return;
  }
  scheduler_ = scheduler;
  tick_ = std::move(tick);
  startMicros_ = scheduler->monotonicMicros();
  durationMicros_ = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  tick_(0.0);
  timer_ = scheduler->periodic(kFrame, [this] { frame(); });
}

void FrameAnimation::stop() {
  timer_.cancel();
  tick_ = nullptr;
}

void FrameAnimation::frame() {
  // Over 200 ms (200000 µs), a frame 50000 µs after start gives progress 0.25.
  const double progress =
      std::clamp(static_cast<double>(scheduler_->monotonicMicros() - startMicros_) / durationMicros_, 0.0, 1.0);
  // tick_ is copied first because stop() clears it, so the final tick of 1 runs with the timer
  // already cancelled.
  Tick tick = tick_;
  if (progress >= 1.0) stop();
  if (tick) tick(progress);
}

}  // namespace movaro
