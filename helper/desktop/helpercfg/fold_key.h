#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace movaro::helper::helpercfg {

// The key with "_" and "-" removed and every character replaced by the smallest code point
// that Unicode simple case folding makes equal to it ("k", "K" and the Kelvin sign all give "K").
std::string FoldKey(std::string_view key);

// Whether two texts are equal under Unicode simple case folding (no separators removed).
bool EqualFold(std::string_view a, std::string_view b);

// The keys of `object` that fold like `key`, sorted by bytes.
std::vector<std::string> foldedKeys(const nlohmann::json& object, std::string_view key);

}  // namespace movaro::helper::helpercfg
