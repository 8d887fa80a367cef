#pragma once

#include "cmd/orvo-helper/run_tool.h"

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace movaro::helper {

// Runs a program (absolute macOS path) with its arguments within what is left of one deadline.
using BoundedRunner = std::function<ToolResult(const std::string& program, const std::vector<std::string>& args)>;

// What the sweep works with; tests replace the tools and the clock.
struct SweepEnv {
  std::string tunStatePath;
  // Runs a program with a time limit (the real one maps the macOS path to the tool).
  std::function<ToolResult(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit)>
      run;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<std::string()> clearSystemProxy;
};

// A runner that fails at once with "context deadline exceeded" once the deadline has passed.
BoundedRunner boundedRunner(const SweepEnv& env, std::chrono::steady_clock::time_point deadline);

// The sweep with its budget; then restores the system proxy. Returns the restore's error.
std::string cleanupNetwork(const SweepEnv& env, std::chrono::milliseconds budget);
void cleanupRoutesAndDNS(const SweepEnv& env, const BoundedRunner& run,
                         std::chrono::steady_clock::time_point deadline);
void cleanupSplitDefaultRoutes(const BoundedRunner& run, const std::string& liveTun);

// The interface named in the snapshot when a running engine still holds its lock, else empty.
std::string liveCoreTun(const std::string& tunStatePath);

bool helperOwnsTunInterface(std::string_view ifconfigOutput);
std::set<std::string> liveInterfaceV4(std::string_view ifconfigAllOutput);
bool dnsOutputHasOurTunAddr(std::string_view output);
bool dnsOutputHijackedByUs(std::string_view output, bool engineAlive, const std::set<std::string>& liveAddrs);

}  // namespace movaro::helper
