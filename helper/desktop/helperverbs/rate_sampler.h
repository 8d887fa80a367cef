#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace movaro::helper::helperverbs {

// Turns the engine's running byte totals into rates per second between two samples.
class RateSampler {
 public:
  // The up and down rates since the previous sample; 0,0 for the first one, and 0 for a counter
  // that went backwards.
  std::pair<int64_t, int64_t> Sample(int64_t up, int64_t down, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  int64_t lastUp_ = 0;
  int64_t lastDown_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace movaro::helper::helperverbs
