#pragma once

#include <chrono>
#include <string>

namespace movaro::standin {

struct SntpAnswer {
  bool ok = false;
  double offsetSeconds = 0;  // server time minus local time
  std::chrono::microseconds roundTrip{0};
  std::string reason;  // why there is no answer
};

// One SNTP (RFC 4330) exchange over UDP with `host`:`port`, within `timeout`. Answers that do not
// echo our transmit timestamp, kiss-of-death and unsynchronised servers are refused.
SntpAnswer querySntp(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace movaro::standin
