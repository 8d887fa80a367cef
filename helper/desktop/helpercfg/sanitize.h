#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace movaro::helper::helpercfg {

using PathJoin = std::function<std::string(const std::string& dir, const std::string& name)>;

struct SanitizeResult {
  nlohmann::json config;
  std::vector<std::string> notes;
};

// Reduces a configuration to the top-level keys the privileged engine may see. `providerDir` and
// `geoDir` are empty when the helper has no trusted directory of that kind. Never changes its input.
SanitizeResult Sanitize(const nlohmann::json& config, const std::string& providerDir,
                        const std::string& geoDir, const PathJoin& join = nullptr);

// Removes every variant of `key` from `object`, then sets `key` to `value`.
void SetControlled(nlohmann::json& object, std::string_view key, nlohmann::json value);

// providerDir joined with the first 32 hex digits of SHA-256(name) and ".cache".
std::string ProviderCachePath(const std::string& providerDir, const std::string& name,
                              const PathJoin& join = nullptr);

// The whitelist, in its fixed order.
const std::vector<std::string>& allowedTopLevelKeys();

}  // namespace movaro::helper::helpercfg
