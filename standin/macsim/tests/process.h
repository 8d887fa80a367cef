#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace movaro::macsim::testing {

struct Result {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Environment changes for a child: a value sets the variable, std::nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A child process with its standard output and error on pipes.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env = {},
          const std::string& argv0 = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads standard error until it holds `text` (or the stream ends); true when found.
  bool waitForStderr(const std::string& text);
  void kill(int signal);
  // Reads both streams to their end and reaps the child.
  Result finish();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  Result result_;
};

Result run(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env = {},
           const std::string& argv0 = {});

}  // namespace movaro::macsim::testing
