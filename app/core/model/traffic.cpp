/*
 * Hashes traffic samples and grows a series without changing the original: append copies the
 * series, adds the sample, then trims from the front to the cap.
 */
#include "core/model/traffic.h"

#include "core/model/hashing.h"

namespace movaro {

std::size_t qHash(const TrafficSample& value, std::size_t seed) noexcept {
  return hashing::combine(seed, value.up, value.down);
}

TrafficSeries TrafficSeries::append(const TrafficSample& sample) const {
  TrafficSeries next{samples, since};
  next.samples.append(sample);
  // With 31 samples already held, the append makes 32 and removes one from index 0, so the newest
  // 31 stay in order.
  if (next.samples.size() > kMaxSamples) next.samples.remove(0, next.samples.size() - kMaxSamples);
  return next;
}

TrafficSample TrafficSeries::latest() const { return samples.isEmpty() ? TrafficSample{} : samples.last(); }

}  // namespace movaro
