/*
 * Declarations for the helper's configuration steps. parseBusiness yields a JSON config or an
 * error text. sanitizeBusiness checks such a config against a ControlledDirs. The two inject
 * functions take a config text and an InjectEnv and return an Injected, which holds output bytes,
 * notes, a port and an error text. InjectEnv supplies directories, tun addresses, the control
 * socket and port choice through callbacks.
 */
#pragma once

#include "cmd/orvo-helper/hooks.h"
#include "desktop/helpercfg/sanitize.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace movaro::helper {

struct HelperPaths;

inline constexpr int kDefaultLocalPort = 12450;
inline constexpr int kMaxConfigDepth = 256;

ControlledDirs macControlledDirs(const HelperPaths& paths);

struct BusinessParse {
  nlohmann::json config;
  std::string error;
};
BusinessParse parseBusiness(std::string_view text);

helpercfg::SanitizeResult sanitizeBusiness(const nlohmann::json& config, const ControlledDirs& dirs);

// What the injection needs from the helper.
struct InjectEnv {
  std::function<ControlledDirs()> controlledDirs;
  std::function<TunPair()> pickTunAddrs;
  std::string controlSock;
  // Has the same signature as the free pickLocalPort declared below, so that function can be
  // stored here directly.
  std::function<int(int wanted)> pickLocalPort;
};

struct Injected {
  std::string bytes;
  std::vector<std::string> notes;
  int port = 0;
  std::string error;
};

bool isFastMode(std::string_view text);
Injected injectDesktopConfig(std::string_view text, const InjectEnv& env);
Injected injectFastConfig(std::string_view text, const InjectEnv& env);

int portOf(const nlohmann::json& value);
// A loopback TCP port that is free now, from `wanted` on (ten tried), or 0.
int pickLocalPort(int wanted);

}  // namespace movaro::helper
