#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/async/instant.h"

namespace movaro {

// The time since the previous heartbeat: the larger of the monotonic and the wall-clock
// difference, so that a sleep of the machine (monotonic clock paused, wall clock moved on) shows
// as a large gap.
class HeartbeatGap {
 public:
  using Duration = std::chrono::microseconds;

  // Records this beat; zero on the first one.
  Duration beat(Instant wall, Duration elapsed) {
    Duration gap{0};
    if (previous_) gap = std::max(elapsed - previous_->elapsed, wall - previous_->wall);
    previous_ = Beat{wall, elapsed};
    return gap;
  }

 private:
  struct Beat {
    Instant wall;
    Duration elapsed;
  };
  std::optional<Beat> previous_;
};

}  // namespace movaro
