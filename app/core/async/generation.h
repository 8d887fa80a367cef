#pragma once

#include <cstdint>

namespace movaro {

// Work that may be overtaken takes a number when it starts and drops its result when the
// number has moved on by the time it finishes.
class Generation {
 public:
  std::uint64_t current() const { return value_; }
  // Moves on, making every earlier number stale; returns the new number.
  std::uint64_t next() { return ++value_; }
  bool isCurrent(std::uint64_t number) const { return number == value_; }

 private:
  std::uint64_t value_ = 0;
};

}  // namespace movaro
