#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace movaro::macsim {

class StateStore;

// One run of a simulated tool: its arguments after the tool's name.
struct Invocation {
  std::vector<std::string> args;
  const StateStore& store;
  std::ostream& out;
  std::ostream& err;
};

using ToolMain = int (*)(const Invocation&);

struct Tool {
  std::string_view name;
  ToolMain run;
};

// Every tool macsim answers for; the build links each name beside the binary
// (MACSIM_TOOLS in CMakeLists.txt lists the same names).
const std::vector<Tool>& tools();
const Tool* findTool(std::string_view name);

}  // namespace movaro::macsim
