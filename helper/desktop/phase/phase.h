#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace movaro::helper::phase {

// The engine's start phases in order; a later phase ranks higher.
extern const std::vector<std::string> phaseOrder;

// 0 for the empty text, 1 for "load-config" up to 6 for "ready"; -1 for an unknown word.
int Rank(std::string_view phase);

inline constexpr std::size_t kMaxPhaseFileBytes = 4096;

struct FileResult {
  std::string phase;
  int64_t pid = 0;  // 0 when absent
  std::string error;
};

// Reads the phase file the engine writes: {"phase": word, "pid": integer}, at most 4096 bytes.
FileResult ReadFile(const std::string& path);

}  // namespace movaro::helper::phase
