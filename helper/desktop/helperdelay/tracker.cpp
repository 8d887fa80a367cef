/*
 * Parses a priority list, orders group members by it, and runs delay probes whose results are
 * stored only for the current generation. Begin starts a run and returns its generation. Run
 * probes names on a bounded pool of threads and stores each result with that generation. End or
 * Cancel clear the running state, and Load renders the stored delays as a JSON object. All Tracker
 * state is guarded by mu_. A Begin with a new name list, or a Cancel, bumps the generation, so
 * Store drops results from older runs.
 */
#include "desktop/helperdelay/tracker.h"

#include "desktop/helpercfg/encode.h"
#include "desktop/helpercfg/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace movaro::helper::helperdelay {

// Accepts either a JSON array of strings or a comma list. For example, ` ["a","b"] ` gives a,b,
// and `a, ,b` gives a,b. Bracketed text that is not an all-string array falls back to comma
// splitting, so `[x,y]` gives "[x" and "y]".
std::vector<std::string> ParsePriorityNames(std::string_view text) {
  const auto trimmed = helpercfg::TrimSpace(text);
  if (trimmed.empty()) return {};
  if (trimmed.front() == '[') {
    // With exceptions off, a parse failure yields a discarded value, which fails is_array.
    const auto value = nlohmann::json::parse(trimmed, nullptr, false);
    if (value.is_array()) {
      std::vector<std::string> names;
      bool allTexts = true;
      for (const auto& item : value) {
        if (!item.is_string()) {
          allTexts = false;
          break;
        }
        // The JSON form keeps empty strings and duplicates; the comma form drops empty parts.
        names.push_back(item.get<std::string>());
      }
      if (allTexts) return names;
    }
  }
  std::vector<std::string> names;
  std::string_view rest = trimmed;
  while (true) {
    const auto comma = rest.find(',');
    const auto part = helpercfg::TrimSpace(rest.substr(0, comma));
    if (!part.empty()) names.emplace_back(part);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

// Members named in priority come first, in priority order, followed by the remaining members in
// their own order. Empty names and duplicates are dropped. For example, members [b,a,c,a] with
// priority [c,x,b] give [c,b,a].
std::vector<std::string> PrioritizeMembers(const std::vector<std::string>& members,
                                           const std::vector<std::string>& priority) {
  std::set<std::string> memberSet;
  for (const auto& m : members) {
    if (!m.empty()) memberSet.insert(m);
  }
  std::set<std::string> taken;
  std::vector<std::string> order;
  for (const auto& name : priority) {
    if (memberSet.count(name) && taken.insert(name).second) order.push_back(name);
  }
  for (const auto& m : members) {
    if (!m.empty() && taken.insert(m).second) order.push_back(m);
  }
  return order;
}

std::pair<uint64_t, bool> Tracker::Begin(const std::vector<std::string>& names) {
  // Joining with NUL keeps ["ab"] and ["a","b"] distinct as keys.
  const auto key = helpercfg::Join(names, std::string_view("\0", 1));
  std::lock_guard lock(mu_);
  // An identical run already in progress returns {0,false} instead of a new generation.
  if (running_ && priority_ == key) return {0, false};
  ++gen_;
  running_ = true;
  priority_ = key;
  // Results are cleared for every new run, so Load reflects only the current generation.
  delays_.clear();
  return {gen_, true};
}

void Tracker::End(uint64_t gen) {
  std::lock_guard lock(mu_);
  // An End from an older generation is ignored, so it cannot end a newer run.
  if (gen != gen_) return;
  running_ = false;
  priority_.clear();
}

void Tracker::Cancel() {
  std::lock_guard lock(mu_);
  // Bumping the generation makes pending Store calls fail and stops take() from handing out
  // further names.
  ++gen_;
  running_ = false;
  priority_.clear();
}

bool Tracker::Stale(uint64_t gen) {
  std::lock_guard lock(mu_);
  return gen != gen_;
}

bool Tracker::Store(const std::string& name, int64_t delayMs, uint64_t gen) {
  if (name.empty()) return false;
  std::lock_guard lock(mu_);
  if (gen != gen_) return false;
  delays_[name] = delayMs;
  return true;
}

std::string Tracker::Load() {
  std::lock_guard lock(mu_);
  // Returns "{}" both when there are no results and when encoding throws.
  if (delays_.empty()) return "{}";
  // std::map orders its keys as bytes, which is the order the reply promises.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, ms] : delays_) object[name] = ms;
  try {
    return helpercfg::Encode(object);
  } catch (const std::exception&) {
    return "{}";
  }
}

void Tracker::Run(const std::vector<std::string>& names, uint64_t gen, const Probe& probe, const LogFn& log) {
  // A fixed set of workers takes the names in order: a thread per name would keep thousands of
  // stacks mapped until the run ends, and the first failed thread start would end the run.
  std::mutex nextMu;
  // next is shared by all workers and guarded by nextMu. Empty names are skipped inside take().
  size_t next = 0;
  auto take = [&]() -> const std::string* {
    std::lock_guard lock(nextMu);
    while (next < names.size() && names[next].empty()) ++next;
    // Checking staleness on every take lets a cancelled or superseded run stop once its in-flight
    // probes return.
    if (next == names.size() || Stale(gen)) return nullptr;
    return &names[next++];
  };
  auto work = [&] {
    while (const std::string* name = take()) {
      ProbeResult result;
      try {
        result = probe(*name);
      } catch (const std::exception& e) {
        result.error = e.what();
      } catch (...) {
        result.error = "probe failed";
      }
      // Any error, thrown or returned, and any negative delay are stored as -1.
      const int64_t delay = !result.error.empty() || result.delayMs < 0 ? -1 : result.delayMs;
      // Store's result is ignored, so results from a stale generation are simply dropped.
      Store(*name, delay, gen);
    }
  };
  // The pool size is the smaller of kMaxProbesInFlight and the number of non-empty names. For
  // example, 3 names give 3 workers if the limit is larger.
  const auto wanted = std::min<std::ptrdiff_t>(
      kMaxProbesInFlight, std::count_if(names.begin(), names.end(), [](const std::string& n) { return !n.empty(); }));
  std::vector<std::thread> workers;
  for (std::ptrdiff_t i = 0; i < wanted; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error& e) {
      if (log) {
        log("⚠️ 测速工作线程起不来(已起 " + std::to_string(workers.size()) + " 个,要 " + std::to_string(wanted) +
            " 个):" + e.what());
      }
      break;
    }
  }
  // With no worker at all the run still goes on, one probe at a time.
  if (workers.empty() && wanted > 0) work();
  // The workers capture names, next and nextMu by reference, so Run must block here until every
  // worker has finished.
  for (auto& t : workers) t.join();
}

}  // namespace movaro::helper::helperdelay
