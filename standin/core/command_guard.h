#pragma once

#include <functional>

namespace movaro::standin {

// The marker of a fault the engine caught itself; App reads it as a panic.
inline constexpr const char* kInternalErrorMarker = "内部错误(已兜底";

// Runs one command: a UserError becomes exit code 1 with its reason on standard error; any other
// failure becomes exit code 1 with the internal-error marker. Nothing escapes.
int runGuarded(const char* command, const std::function<int()>& body);

}  // namespace movaro::standin
