#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <QList>

#include "core/async/instant.h"

namespace movaro {

// One rate sample in bytes per second; producers clamp negative rates to 0.
struct TrafficSample {
  std::int64_t up = 0;
  std::int64_t down = 0;

  friend bool operator==(const TrafficSample&, const TrafficSample&) = default;
};

std::size_t qHash(const TrafficSample& value, std::size_t seed = 0) noexcept;

// The samples of one followed connection, oldest first.
struct TrafficSeries {
  static constexpr int kMaxSamples = 31;

  QList<TrafficSample> samples{};
  std::optional<Instant> since{};

  // Same `since`; keeps the last 31 samples.
  TrafficSeries append(const TrafficSample& sample) const;
  // The zero sample when there is none.
  TrafficSample latest() const;

  friend bool operator==(const TrafficSeries&, const TrafficSeries&) = default;
};

}  // namespace movaro
