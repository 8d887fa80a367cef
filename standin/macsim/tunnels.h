#pragma once

#include <string>
#include <sys/types.h>

namespace movaro::macsim {

class StateStore;
struct NetworkState;

// A utun interface lives as long as the process that asked for it, as the kernel drops a utun
// with its routes when the owning control socket closes. Owners are kept in tunnels.json under
// the network lock; these run inside StateStore::updateNetwork.

// Records `owner` for the interface.
void recordTunnelOwner(const StateStore& store, const std::string& name, pid_t owner);
void forgetTunnelOwner(const StateStore& store, const std::string& name);
// Removes interfaces (and the routes over them) whose owner has ended; true when it changed `state`.
bool dropEndedTunnels(const StateStore& store, NetworkState& state);

// Removes the interface and every route over it; true when it existed.
bool removeInterface(NetworkState& state, const std::string& name);

// Runs dropEndedTunnels under the lock; each routing tool calls it before it looks at the state.
void settleTunnels(const StateStore& store);

}  // namespace movaro::macsim
