#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "macsim/network_state.h"

namespace movaro::macsim {

// A state file that cannot be read, decoded or written; macsim reports it and exits 70.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A state file that was read but does not decode.
class StateFormatError : public StateError {
 public:
  using StateError::StateError;
};

// The simulated machine's state under MACSIM_ROOT. Every read takes a shared lock and
// every change an exclusive one around its read-modify-write, so that tools run at the
// same time never lose each other's changes.
class StateStore {
 public:
  explicit StateStore(std::filesystem::path root);

  // MACSIM_ROOT, or a StateError when it is not set.
  static StateStore fromEnvironment();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path networkFile() const { return root_ / "network.json"; }

  // A missing file reads as a machine without services, interfaces or routes.
  NetworkState readNetwork() const;

  // Runs `change` on the current state under the exclusive lock and saves the state when
  // it returns true. Exceptions from `change` leave the file untouched.
  void updateNetwork(const std::function<bool(NetworkState&)>& change) const;

  // Writes the default state when no network file exists yet; true when it wrote one.
  bool seedNetworkIfMissing() const;

 private:
  std::filesystem::path root_;
};

}  // namespace movaro::macsim
