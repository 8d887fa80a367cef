#pragma once

#include <string_view>

namespace movaro::standin::run {

// One line of the engine's log (its standard output, which the helper sends to orvo-core.log):
// local time with milliseconds, a blank and the text.
void runLog(std::string_view text);

}  // namespace movaro::standin::run
