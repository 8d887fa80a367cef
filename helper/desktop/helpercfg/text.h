#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace movaro::helper::helpercfg {

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// The text in double quotes with escapes, printable characters kept as UTF-8 (the %q of the
// helper's messages).
std::string Quote(std::string_view s);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace movaro::helper::helpercfg
