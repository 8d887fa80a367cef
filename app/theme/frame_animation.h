#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/async/timer.h"

namespace movaro {

class Scheduler;

// A linear animation on the scheduler's clock: `tick` gets the progress 0..1 on every frame
// and exactly once 1 at the end. Without a scheduler, or with a zero duration, it jumps to
// the end at once, which is also how tests without a clock see widgets settle.
class FrameAnimation {
 public:
  using Tick = std::function<void(double progress)>;

  static constexpr std::chrono::milliseconds kFrame{16};

  void start(Scheduler* scheduler, std::chrono::milliseconds duration, Tick tick);
  // Stops without a final tick.
  void stop();
  bool isRunning() const { return timer_.isActive(); }

 private:
  void frame();

  Scheduler* scheduler_ = nullptr;
  Timer timer_;
  Tick tick_;
  std::int64_t startMicros_ = 0;
  std::int64_t durationMicros_ = 0;
};

}  // namespace movaro
