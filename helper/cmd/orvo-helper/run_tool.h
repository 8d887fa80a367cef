#pragma once

#include <spawn.h>

#include <chrono>
#include <string>
#include <vector>

namespace movaro::helper {

struct ToolResult {
  std::string output;  // standard output
  std::string error;   // empty on exit status 0
};

// Spawn attributes for every child of the helper: the helper blocks its termination signals in
// every thread, and a child must not inherit that mask nor ignored SIGPIPE/SIGTERM/SIGINT.
void initChildSignalAttributes(posix_spawnattr_t& attr);

// Runs a program directly (no shell) with the helper's environment, killing it at the time limit.
ToolResult runTool(const std::string& path, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout);

}  // namespace movaro::helper
