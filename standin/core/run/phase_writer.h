#pragma once

#include <string>

namespace movaro::standin::run {

// Writes {"phase", "pid"} to the file named by ORVO_PHASE_FILE, atomically (temporary file and
// rename), never going back to an earlier phase. Without the variable it writes nothing.
class PhaseWriter {
 public:
  explicit PhaseWriter(std::string path) : path_(std::move(path)) {}
  void write(const std::string& phase);

 private:
  std::string path_;
  int rank_ = 0;
};

}  // namespace movaro::standin::run
