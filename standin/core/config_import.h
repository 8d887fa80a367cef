#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace movaro::standin {

// Reads a complete configuration (JSON, or YAML with "proxies") into the engine's answer:
// {"config": {"outbounds": [...], providers as given}, "warnings": [...]}. A proxy the engine
// cannot run stays in the outbounds and gets a warning whose path is "proxies/" + its name.
// Throws UserError when the text is no configuration at all.
nlohmann::ordered_json importConfig(const std::string& text);

}  // namespace movaro::standin
