#pragma once

#include <cstdint>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>

namespace movaro {

enum class ClockSource { ntp, httpDate };

QString toName(ClockSource value);
std::optional<ClockSource> clockSourceFromName(const QString& name);

// The last successful calibration. Offsets are reference time minus device time: positive means
// the device is behind.
struct ClockReading {
  std::int64_t offsetMs = 0;
  ClockSource source = ClockSource::ntp;
  // An HTTP date request of that calibration failed on a certificate's validity dates.
  bool certificateDateSeen = false;

  friend bool operator==(const ClockReading&, const ClockReading&) = default;
};

// Measures the device clock's offset, keeps it in the preferences and hands it to the platform.
// Nothing here fails towards the caller: a failed measurement leaves the stored offset in effect.
class ClockCalibrator {
 public:
  virtual ~ClockCalibrator() = default;

  // The stored offset, read synchronously.
  virtual std::optional<std::int64_t> offsetMs() const = 0;
  // The offset in effect, measuring only when needed; completes after a new offset is stored.
  virtual QCoro::Task<std::optional<std::int64_t>> ensureCalibrated() = 0;
  // Joins a measurement in flight, else measures now.
  virtual QCoro::Task<std::optional<std::int64_t>> recalibrate() = 0;
  // None when there is none, or the wall clock moved against the monotonic clock since.
  virtual std::optional<ClockReading> lastReading() const = 0;
  // One line describing the last attempt.
  virtual QString lastSummary() const = 0;
};

}  // namespace movaro
