#pragma once

#include <cstdint>

namespace movaro {

enum class ClockSource { ntp, httpDate };

// The last successful clock calibration: reference time minus device time, so a positive
// offset means the device is behind.
struct ClockReading {
  std::int64_t offsetMs = 0;
  ClockSource source = ClockSource::ntp;
  // An HTTP date request failed on a certificate whose dates do not fit the device's date.
  bool certificateDateSeen = false;

  friend bool operator==(const ClockReading&, const ClockReading&) = default;
};

}  // namespace movaro
