#pragma once

#include <filesystem>
#include <string_view>

namespace movaro::macsim {

enum class Fault { None, Fail, Hang };

// The fault set for one tool: MACSIM_FAULT_<tool> ("fail" or "hang") wins over the
// tool's entry in <root>/faults.json ({"networksetup": "hang"}); an empty root skips the
// file. An unknown value or an unreadable file throws std::runtime_error.
Fault faultFor(std::string_view tool, const std::filesystem::path& root);

}  // namespace movaro::macsim
