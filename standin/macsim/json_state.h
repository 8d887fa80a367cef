#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace movaro::macsim {

class StateStore;

// Who may read a state file. `owner` is for files that hold secrets (keychain.json): the file is
// 0600 and the state directory 0700; a looser directory or file of the caller's own is tightened
// first, anyone else's is refused (StateError).
enum class StateAccess { shared, owner };

// A small state file of its own (launchd.json, osascript.json) under its own lock, with the same
// read-modify-write and rename rules as the network state. A missing file reads as an empty object.
nlohmann::ordered_json readJsonState(const StateStore& store, const std::string& name,
                                     StateAccess access = StateAccess::shared);
void updateJsonState(const StateStore& store, const std::string& name,
                     const std::function<bool(nlohmann::ordered_json&)>& change,
                     StateAccess access = StateAccess::shared);

}  // namespace movaro::macsim
