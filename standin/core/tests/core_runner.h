#pragma once

#include <map>
#include <string>
#include <vector>

namespace movaro::standin::testing {

struct CoreRun {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs the built engine with `args`, feeding `input` on standard input, with extra environment
// variables; waits for the exit and both streams to end.
CoreRun runCore(const std::vector<std::string>& args, const std::string& input = {},
                const std::map<std::string, std::string>& env = {});

}  // namespace movaro::standin::testing
