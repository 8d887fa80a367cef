#pragma once

#include <array>

namespace movaro {

// The hours between automatic refreshes a subscription may have.
inline constexpr std::array<int, 4> kSubscriptionFrequencyHours{6, 12, 24, 48};

constexpr bool isSubscriptionFrequencyHours(int hours) {
  for (const int allowed : kSubscriptionFrequencyHours) {
    if (hours == allowed) return true;
  }
  return false;
}

}  // namespace movaro
