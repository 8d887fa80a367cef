#pragma once

#include "cmd/orvo-helper/sys_darwin.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace movaro::helper {

struct HelperPaths;

// The controlled directories as the engine may use them now; each empty when not trusted.
struct ControlledDirs {
  std::string providersDir;
  std::string geoDir;
  std::string fakeIPStateBase;
};

struct TunPair {
  std::string v4;
  std::string v6;
};

// Operations that every caller reaches through here, so that tests can replace them.
struct Hooks {
  std::function<PeerCred(int fd)> peerCredentials;
  std::function<FileOwner()> consoleUser;
  std::function<std::string(const std::string& path, uint32_t uid)> chownFile;
  std::function<TunPair()> pickTunAddrs;
  std::function<ControlledDirs()> controlledDirs;
  // Restores the user's system proxy; returns an error text. None until the proxy module is built.
  std::function<std::string()> clearSystemProxy;
  // The network cleanup sweep with its time budget; none until the sweep is built.
  std::function<void(std::chrono::milliseconds budget)> networkSweep;
};

Hooks realHooks(const HelperPaths& paths);

}  // namespace movaro::helper
