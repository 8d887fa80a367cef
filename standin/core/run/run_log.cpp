/*
 * Stamps each log line with local time to the millisecond and writes it to standard output with
 * write(2), looping over partial writes.
 */
#include "run/run_log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace movaro::standin::run {

void runLog(std::string_view text) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char stamp[48];
  const auto n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  // Milliseconds follow the strftime part: 123456 µs gives ".123 ".
  std::snprintf(stamp + n, sizeof stamp - n, ".%03d ", static_cast<int>(tv.tv_usec / 1000));
  std::string line = stamp;
  line.append(text);
  line.push_back('\n');
  size_t off = 0;
  while (off < line.size()) {
    const auto w = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    // On an error or a zero-byte write the rest of the line is dropped without notice.
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

}  // namespace movaro::standin::run
