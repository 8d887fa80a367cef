#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace movaro::helper {

// One line on standard error: local "YYYY/MM/DD hh:mm:ss", a blank, "[orvo-helper] " and the text.
void logLine(std::string_view message);

// A duration in the short form of the helper's texts: "25s", "1m10s", "1.5s", "800ms".
std::string shortDuration(std::chrono::milliseconds d);

}  // namespace movaro::helper
