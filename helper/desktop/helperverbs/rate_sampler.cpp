/*
 * Derives up and down rates per second from successive cumulative byte totals under a mutex; every
 * sample becomes the baseline of the next.
 */
#include "desktop/helperverbs/rate_sampler.h"

#include <limits>

namespace movaro::helper::helperverbs {

std::pair<int64_t, int64_t> RateSampler::Sample(int64_t up, int64_t down,
                                                std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  std::pair<int64_t, int64_t> rates{0, 0};
  if (last_) {
    const double seconds = std::chrono::duration<double>(now - *last_).count();
    // When no time has passed the result is 0,0, but the baseline still moves.
    if (seconds > 0) {
      const auto rate = [seconds](int64_t current, int64_t previous) -> int64_t {
        if (current <= previous) return 0;
        // The unsigned difference cannot overflow; for example 1000 then 3000 bytes two seconds
        // apart gives 1000.
        const double diff =
            static_cast<double>(static_cast<uint64_t>(current) - static_cast<uint64_t>(previous));
        const double perSecond = diff / seconds;
        // Values near the int64 limit are clamped, since converting a larger double would be
        // undefined.
        return perSecond >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(perSecond);
      };
      rates = {rate(up, lastUp_), rate(down, lastDown_)};
    }
  }
  lastUp_ = up;
  lastDown_ = down;
  last_ = now;
  return rates;
}

}  // namespace movaro::helper::helperverbs
