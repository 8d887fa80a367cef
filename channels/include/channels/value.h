#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace movaro::channels {

// What travels on a channel: null, bool, 64-bit integer, double, UTF-8 text,
// byte array (binary, without subtype), list, and map with text keys kept in
// insertion order.
using Value = nlohmann::ordered_json;

// One encoded message as it crosses the seam between the two sides.
using Bytes = std::vector<std::uint8_t>;

}  // namespace movaro::channels
