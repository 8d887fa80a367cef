#pragma once

#include <chrono>
#include <functional>

#include "core/async/timer.h"

namespace movaro {

class Scheduler;

// Gives freed memory back to the system once a burst of work has settled: the last note() is
// followed, after `wait` without another one, by a single release. Background jobs keep some of
// what they free for the next job (see runHeavy); a moment the user reaches only now and then,
// such as a connect that came up, is where that memory is no longer worth keeping.
class ReleaseAtRest {
 public:
  using Duration = std::chrono::microseconds;

  static constexpr Duration kWait = std::chrono::seconds(10);

  explicit ReleaseAtRest(Scheduler& scheduler, Duration wait = kWait,
                         std::function<void()> release = {});
  ReleaseAtRest(const ReleaseAtRest&) = delete;
  ReleaseAtRest& operator=(const ReleaseAtRest&) = delete;

  // Large work has just ended: release after `wait`, counted from now.
  void note();
  bool pending() const { return timer_.isActive(); }
  // Releases done so far.
  int releases() const { return releases_; }

 private:
  Scheduler& scheduler_;
  Duration wait_;
  std::function<void()> release_;
  Timer timer_;
  int releases_ = 0;
};

}  // namespace movaro
