/*
 * Implements the helper clock with the steady clock's time since its epoch and a plain thread
 * sleep.
 */
#include "HelperClock.h"

#include <thread>

namespace movaro::runner {

HelperClock::Duration SteadyHelperClock::uptime() const {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

void SteadyHelperClock::pause(Duration duration) { std::this_thread::sleep_for(duration); }

}  // namespace movaro::runner
