#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

class QDateTime;
class QString;
class QStringView;

namespace movaro {

// A point in time: microseconds since 1970-01-01T00:00:00Z, independent of any time zone.
class Instant {
 public:
  constexpr Instant() = default;

  static constexpr Instant fromMicrosSinceEpoch(std::int64_t micros) { return Instant(micros); }
  static constexpr Instant fromMillisSinceEpoch(std::int64_t millis) { return Instant(millis * 1000); }
  // An invalid QDateTime gives none.
  static std::optional<Instant> fromDateTime(const QDateTime& dateTime);
  // Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; the zone is required, since an instant
  // without one is ambiguous. Fractions finer than a microsecond are truncated.
  static std::optional<Instant> fromIsoString(QStringView text);

  constexpr std::int64_t microsSinceEpoch() const { return micros_; }
  // Rounds towards the past, so that an instant never reads as later than it is.
  constexpr std::int64_t toMillisSinceEpoch() const {
    return micros_ >= 0 ? micros_ / 1000 : -((-micros_ + 999) / 1000);
  }
  // In UTC, at millisecond precision (QDateTime has no finer unit).
  QDateTime toDateTime() const;
  // "YYYY-MM-DDTHH:MM:SS.ffffffZ".
  QString toIsoString() const;

  constexpr auto operator<=>(const Instant&) const = default;

  constexpr Instant& operator+=(std::chrono::microseconds d) {
    micros_ += d.count();
    return *this;
  }
  constexpr Instant& operator-=(std::chrono::microseconds d) {
    micros_ -= d.count();
    return *this;
  }
  friend constexpr Instant operator+(Instant a, std::chrono::microseconds d) { return a += d; }
  friend constexpr Instant operator+(std::chrono::microseconds d, Instant a) { return a += d; }
  friend constexpr Instant operator-(Instant a, std::chrono::microseconds d) { return a -= d; }
  friend constexpr std::chrono::microseconds operator-(Instant a, Instant b) {
    return std::chrono::microseconds(a.micros_ - b.micros_);
  }

 private:
  constexpr explicit Instant(std::int64_t micros) : micros_(micros) {}
  std::int64_t micros_ = 0;
};

std::size_t qHash(Instant instant, std::size_t seed = 0) noexcept;

}  // namespace movaro
