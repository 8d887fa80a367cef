#pragma once

#include <chrono>
#include <variant>

#include <QList>

#include "core/async/instant.h"

namespace movaro {

struct ReconnectAllow {
  friend bool operator==(const ReconnectAllow&, const ReconnectAllow&) = default;
};
// Wait `remaining` before the next automatic start.
struct ReconnectBackOff {
  std::chrono::microseconds remaining{0};
  friend bool operator==(const ReconnectBackOff&, const ReconnectBackOff&) = default;
};
// Too many automatic starts within the window (`count` of them), or suppressed already.
struct ReconnectGiveUp {
  int count = 0;
  friend bool operator==(const ReconnectGiveUp&, const ReconnectGiveUp&) = default;
};

using ReconnectDecision = std::variant<ReconnectAllow, ReconnectBackOff, ReconnectGiveUp>;

// Whether one more automatic start may go now, given the admitted starts so far.
class ReconnectGuard {
 public:
  virtual ~ReconnectGuard() = default;

  virtual ReconnectDecision decide(const QList<Instant>& starts, Instant now, bool suppressed) const = 0;
  // The wait after the newest of `count` admitted starts.
  virtual std::chrono::microseconds backoff(int count) const = 0;
};

}  // namespace movaro
