#pragma once

#include <cstdint>
#include <optional>

#include <QList>

#include "core/async/instant.h"

class QString;

namespace movaro {

// The arithmetic of clock calibration; offsets in milliseconds.
class ClockMath {
 public:
  static constexpr std::int64_t kPlausibleLimitMs = 315360000001;  // 3,650 days, exclusive

  // Seconds × 1000 rounded half away from zero; the value must be finite and within range.
  static std::int64_t milliseconds(double seconds);
  static bool isPlausible(std::int64_t ms);
  static std::optional<std::int64_t> median(const QList<std::int64_t>& samples);
  // The median of samples that agree within 60 s, after dropping at most one outlier.
  static std::optional<std::int64_t> agreedOffset(const QList<std::int64_t>& samples);
  // An HTTP "date" value in the fixed GMT form; days past a month's end and a second 60 carry.
  static std::optional<Instant> parseHttpDate(const QString& text);
  // The engine's NTP probe line: {"ok": true, "seconds": <number>}, plausible.
  static std::optional<std::int64_t> parseNtpProbe(const QString& text);
};

}  // namespace movaro
