#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace movaro::helper {

struct ToolResult {
  std::string output;  // standard output
  std::string error;   // empty on exit status 0
};

// Runs a program directly (no shell) with the helper's environment, killing it at the time limit.
ToolResult runTool(const std::string& path, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout);

}  // namespace movaro::helper
