#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movaro::helper::helperdelay {

// The names a client wants probed first: a JSON array of texts, else a comma list.
std::vector<std::string> ParsePriorityNames(std::string_view text);

// The priority names that are members, in priority order, then the other members in group order;
// empty names dropped, every name once.
std::vector<std::string> PrioritizeMembers(const std::vector<std::string>& members,
                                           const std::vector<std::string>& priority);

struct ProbeResult {
  int64_t delayMs = 0;
  std::string error;  // non-empty when the probe failed
};
using Probe = std::function<ProbeResult(const std::string& name)>;

inline constexpr int kMaxProbesInFlight = 6;

// The latency runs of the helper: one generation per run, results kept by node name. Every start
// and every cancel moves the generation on, so late writes of an older run are dropped.
class Tracker {
 public:
  // The new generation and true, or 0 and false when a run with the same names is going.
  std::pair<uint64_t, bool> Begin(const std::vector<std::string>& names);
  void End(uint64_t gen);
  void Cancel();
  bool Stale(uint64_t gen);
  bool Store(const std::string& name, int64_t delayMs, uint64_t gen);
  // The results as a JSON object of name to milliseconds (keys in byte order), "{}" when none.
  std::string Load();
  using LogFn = std::function<void(const std::string& line)>;
  // Probes the names in order on at most six workers; returns when every started probe is done.
  // A worker that cannot be started is logged.
  void Run(const std::vector<std::string>& names, uint64_t gen, const Probe& probe, const LogFn& log = {});

 private:
  std::mutex mu_;
  uint64_t gen_ = 0;
  bool running_ = false;
  std::string priority_;
  std::map<std::string, int64_t> delays_;
};

}  // namespace movaro::helper::helperdelay
