/*
 * Writes timestamped lines to standard error and formats durations in a short human form. Both
 * functions are free-standing and share no state.
 */
#include "cmd/orvo-helper/log.h"

#include <unistd.h>

#include <ctime>

namespace movaro::helper {

void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills a caller-owned struct, so concurrent callers do not share the static buffer
  // that plain localtime uses.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += "[orvo-helper] ";
  line += message;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write per line keeps lines of concurrent tasks whole.
  size_t off = 0;
  while (off < line.size()) {
    const auto n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    // An error or a zero-byte write ends the loop, so the rest of the line is dropped rather than
    // retried forever.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

std::string shortDuration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms == 0) return "0s";
  std::string sign;
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  // Hours are not wrapped: 90000000 ms gives 25, then 0 minutes and 0 seconds, so "25h0m0s".
  const auto hours = ms / 3600000;
  const auto minutes = (ms / 60000) % 60;
  const auto seconds = (ms / 1000) % 60;
  const auto frac = ms % 1000;
  std::string out = sign;
  if (hours) out += std::to_string(hours) + "h";
  if (hours || minutes) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (frac) {
    // Adding 1000 pads to three digits. For 1050 ms, frac 50 gives "1050", then "050", then "05"
    // after stripping zeros, so the result is "1.05s".
    auto f = std::to_string(frac + 1000).substr(1);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

}  // namespace movaro::helper
