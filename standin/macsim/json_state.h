#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace movaro::macsim {

class StateStore;

// A small state file of its own (launchd.json, osascript.json) under its own lock, with the same
// read-modify-write and rename rules as the network state. A missing file reads as an empty object.
nlohmann::ordered_json readJsonState(const StateStore& store, const std::string& name);
void updateJsonState(const StateStore& store, const std::string& name,
                     const std::function<bool(nlohmann::ordered_json&)>& change);

}  // namespace movaro::macsim
