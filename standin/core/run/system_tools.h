#pragma once

#include <string>
#include <vector>

namespace movaro::standin::run {

struct ToolRun {
  int exitCode = -1;  // -1 when it could not start, was killed or timed out
  std::string out;
  std::string err;
  bool ok() const { return exitCode == 0; }
};

// Runs a macOS system tool by its absolute path ("/sbin/route"). Development builds find the
// simulated tool by name in MOVARO_TOOLS_DIR or macsim's folder; each run is limited to 10 s.
ToolRun runSystemTool(const std::string& macPath, const std::vector<std::string>& args);

}  // namespace movaro::standin::run
