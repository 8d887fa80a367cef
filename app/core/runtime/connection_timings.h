#pragma once

#include <chrono>
#include <optional>

#include "core/model/tunnel.h"

namespace movaro {

// The durations of the connection runtime, chosen once per platform kind: the desktop set for
// windows and macos, the mobile set for android and fake.
struct ConnectionTimings {
  using Duration = std::chrono::microseconds;

  Duration heartbeat = std::chrono::seconds(1);
  Duration statusTimeout = std::chrono::seconds(10);
  Duration stopTimeout = std::chrono::seconds(8);
  Duration startTimeout = std::chrono::seconds(170);
  Duration networkTimeout = std::chrono::seconds(3);
  Duration upTimeout = std::chrono::seconds(75);
  Duration controlTimeout = std::chrono::seconds(10);
  Duration acceptGrace = std::chrono::seconds(3);
  Duration retryDelay = std::chrono::milliseconds(400);
  Duration pollInterval = std::chrono::milliseconds(250);
  // Without it a connect has no deadline and skips the platform's prepare.
  std::optional<Duration> connectDeadline = std::chrono::seconds(60);

  static ConnectionTimings desktop() { return {}; }
  static ConnectionTimings mobile() {
    ConnectionTimings timings;
    timings.startTimeout = std::chrono::seconds(90);
    timings.upTimeout = std::chrono::seconds(20);
    timings.connectDeadline.reset();
    return timings;
  }
  static ConnectionTimings forKind(PlatformKind kind) {
    return kind == PlatformKind::windows || kind == PlatformKind::macos ? desktop() : mobile();
  }

  friend bool operator==(const ConnectionTimings&, const ConnectionTimings&) = default;
};

// Limits of automatic reconnects.
struct AutoReconnectPolicy {
  static constexpr std::chrono::seconds kDelays[] = {std::chrono::seconds(5), std::chrono::seconds(15),
                                                     std::chrono::seconds(45)};
  static constexpr std::chrono::seconds kStableAfter{60};
  static constexpr std::chrono::seconds kMaxGap{3};
};

}  // namespace movaro
