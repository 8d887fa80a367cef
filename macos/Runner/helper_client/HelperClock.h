#pragma once

#include <chrono>

namespace movaro::runner {

// The helper client's uptime and pauses. Read from the main thread and from the client's worker
// threads alike, so implementations are thread-safe.
class HelperClock {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~HelperClock() = default;
  // Monotonic time since an arbitrary origin; never jumps with the wall clock.
  virtual Duration uptime() const = 0;
  // Blocks the calling worker thread for `duration`.
  virtual void pause(Duration duration) = 0;
};

class SteadyHelperClock final : public HelperClock {
 public:
  Duration uptime() const override;
  void pause(Duration duration) override;
};

}  // namespace movaro::runner
