#pragma once

#include "cmd/orvo-helper/engine.h"
#include "cmd/orvo-helper/sys_darwin.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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
  // Restores the user's system proxy; returns an error text.
  std::function<std::string()> clearSystemProxy;
  // The same, every tool bounded by the deadline (shutdown).
  std::function<std::string(std::chrono::steady_clock::time_point deadline)> clearSystemProxyBy;
  // Points the system proxy of every enabled service at the engine's loopback port.
  std::function<void(int port)> setSystemProxy;
  // The port the system proxy was pointed at, 0 when none is recorded.
  std::function<int()> recordedProxyPort;
  // The network cleanup sweep with its time budget.
  std::function<void(std::chrono::milliseconds budget)> networkSweep;
  // Starts the engine with the configuration bytes.
  std::function<Launch(const std::string& configBytes)> launchCore;
  // A free loopback port from the wanted one on, or 0.
  std::function<int(int wanted)> pickLocalPort;
  // Called at named points of a start, so that tests can act exactly there.
  std::function<void(std::string_view point)> testPoint;
  // Hands memory freed by a large request back to the system.
  std::function<void()> releaseFreedMemory;
};

Hooks realHooks(const HelperPaths& paths, const std::string& coreBin);

}  // namespace movaro::helper
