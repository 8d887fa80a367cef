/*
 * Ties each tunnel interface to the pid that asked for it, kept as a JSON object of interface name
 * to pid in tunnels.json under the store's root. Recording or forgetting an owner reads the whole
 * file, changes one key and writes it back. dropEndedTunnels checks every owner and, for each one
 * that has ended, removes the interface with its routes and drops the entry; settleTunnels runs
 * that inside StateStore::updateNetwork.
 */
#include "macsim/tunnels.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "macsim/network_state.h"
#include "macsim/state_store.h"

namespace movaro::macsim {
namespace {

std::filesystem::path ownersFile(const StateStore& store) {
  return store.root() / "tunnels.json";
}

nlohmann::ordered_json readOwners(const StateStore& store) {
  std::ifstream in(ownersFile(store));
  // A missing file, unparsable JSON (parse is told not to throw) and a non-object all read as no
  // owners.
  if (!in) return nlohmann::ordered_json::object();
  auto j = nlohmann::ordered_json::parse(in, nullptr, false);
  return j.is_object() ? j : nlohmann::ordered_json::object();
}

void writeOwners(const StateStore& store, const nlohmann::ordered_json& owners) {
  const auto path = ownersFile(store);
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << owners.dump(2);
    if (!out) throw StateError("cannot write " + tmp);
  }
  // The map is written whole to a .tmp file and renamed over the old one, so a reader sees the old
  // or the new file, never half of one.
  std::filesystem::rename(tmp, path);
}

// A zombie has ended although it can still be signalled.
bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // Signal 0 only probes the pid, and EPERM still means a process exists. The state letter follows
  // the last ')' and a space, since the name in parentheses may hold ')': "42 (a)b) Z 1" gives
  // 'Z'. An unreadable stat file counts as alive.
  const auto close = text.rfind(')');
  if (close != std::string::npos && close + 2 < text.size()) return text[close + 2] != 'Z';
  return true;
}

}  // namespace

void recordTunnelOwner(const StateStore& store, const std::string& name, pid_t owner) {
  auto owners = readOwners(store);
  owners[name] = owner;
  writeOwners(store, owners);
}

void forgetTunnelOwner(const StateStore& store, const std::string& name) {
  auto owners = readOwners(store);
  if (owners.erase(name)) writeOwners(store, owners);
}

bool removeInterface(NetworkState& state, const std::string& name) {
  auto& ifs = state.interfaces;
  const auto it = std::find_if(ifs.begin(), ifs.end(), [&](const Interface& i) { return i.name == name; });
  if (it == ifs.end()) return false;
  ifs.erase(it);
  for (auto* table : {&state.routesV4, &state.routesV6}) {
    table->erase(std::remove_if(table->begin(), table->end(), [&](const Route& r) { return r.netif == name; }),
                 table->end());
  }
  return true;
}

bool dropEndedTunnels(const StateStore& store, NetworkState& state) {
  auto owners = readOwners(store);
  bool changed = false;
  bool ownersChanged = false;
  for (auto it = owners.begin(); it != owners.end();) {
    // An owner that is not an integer becomes pid 0, which counts as ended, so its interface is
    // removed and its entry is dropped.
    const pid_t pid = it->is_number_integer() ? it->get<pid_t>() : 0;
    if (processAlive(pid)) {
      ++it;
      continue;
    }
    changed = removeInterface(state, it.key()) || changed;
    it = owners.erase(it);
    ownersChanged = true;
  }
  if (ownersChanged) writeOwners(store, owners);
  return changed;
}

void settleTunnels(const StateStore& store) {
  store.updateNetwork([&](NetworkState& state) { return dropEndedTunnels(store, state); });
}

}  // namespace movaro::macsim
