/*
 * Implements StateStore by mapping network.json to and from NetworkState through the shared JSON
 * state helpers. Reads decode the file, updates decode, apply the caller's change and re-encode,
 * and seeding writes the default state once. Any decode failure becomes a StateError naming the
 * file.
 */
#include "macsim/state_store.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "macsim/json_state.h"

namespace movaro::macsim {
namespace {

namespace fs = std::filesystem;

// Must name the same file as StateStore::networkFile in the header.
constexpr char kNetworkFile[] = "network.json";

// Wraps any exception from the JSON mapping so callers catch a single type that names the file.
NetworkState decode(const nlohmann::ordered_json& json, const fs::path& file) {
  try {
    return networkStateFromJson(json);
  } catch (const std::exception& e) {
    throw StateError("state file " + file.string() + " is not valid: " + e.what());
  }
}

}  // namespace

StateStore::StateStore(fs::path root) : root_(std::move(root)) {}

StateStore StateStore::fromEnvironment() {
  const char* root = std::getenv("MACSIM_ROOT");
  // An empty MACSIM_ROOT is refused just like an unset one.
  if (!root || !*root) throw StateError("MACSIM_ROOT is not set");
  return StateStore(root);
}

NetworkState StateStore::readNetwork() const {
  return decode(readJsonState(*this, kNetworkFile), networkFile());
}

void StateStore::updateNetwork(const std::function<bool(NetworkState&)>& change) const {
  updateJsonState(*this, kNetworkFile, [&](nlohmann::ordered_json& json) {
    NetworkState state = decode(json, networkFile());
    if (!change(state)) return false;
    json = toJson(state);
    return true;
  });
}

bool StateStore::seedNetworkIfMissing() const {
  bool wrote = false;
  updateJsonState(*this, kNetworkFile, [&](nlohmann::ordered_json& json) {
    std::error_code ec;
    // Checked inside the update callback, so the existence test and the write happen in the same
    // update and a file written by another tool is never overwritten.
    const bool exists = fs::exists(networkFile(), ec);
    if (ec) throw StateError("cannot examine " + networkFile().string() + ": " + ec.message());
    if (exists) return false;
    json = toJson(defaultNetworkState());
    wrote = true;
    return true;
  });
  return wrote;
}

}  // namespace movaro::macsim
