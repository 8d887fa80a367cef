/*
 * Builds the production Hooks, binding each field to a real system operation: peer credentials,
 * the console user, chown, TUN address picking, the controlled directories, local port probing,
 * the system proxy through networksetup, the network sweep, engine launch and memory release. One
 * SystemProxy object backs all four proxy hooks, so setting, clearing and reading the recorded
 * port share one state. `testPoint` is left empty.
 */
#include "cmd/orvo-helper/hooks.h"

#include "cmd/orvo-helper/cleanup_routes.h"
#include "cmd/orvo-helper/dirs.h"
#include "cmd/orvo-helper/inject.h"
#include "cmd/orvo-helper/memory.h"
#include "cmd/orvo-helper/paths.h"
#include "cmd/orvo-helper/proxyown.h"
#include "cmd/orvo-helper/run_tool.h"
#include "cmd/orvo-helper/tunpick.h"

#include <cstdlib>
#include <memory>

namespace movaro::helper {
namespace {

// Development builds let test programs that run side by side give each helper its own local ports
// in place of the default ones: the port is only checked free here and bound later by the engine.
// Release builds always start at the default.
std::function<int(int)> localPortPicker() {
#if !defined(MOVARO_HELPER_RELEASE_PATHS)
  // The override applies only when the variable is set and non-empty.
  if (const char* v = std::getenv("MOVARO_HELPER_TEST_LOCAL_PORT"); v && *v) {
    char* end = nullptr;
    const long first = std::strtol(v, &end, 10);
    // The whole value must be a decimal number from 1024 to 65535; anything else falls through to
    // the plain picker.
    if (end && *end == '\0' && first >= 1024 && first <= 65535) {
      return [first = static_cast<int>(first)](int wanted) {
        // With the variable at 20000, a request for kDefaultLocalPort or for 0 scans from 20000,
        // while a request for 8080 still scans from 8080.
        const bool byDefault = wanted < 1024 || wanted > 65535 || wanted == kDefaultLocalPort;
        return pickLocalPort(byDefault ? first : wanted);
      };
    }
  }
#endif
  return pickLocalPort;
}

}  // namespace

Hooks realHooks(const HelperPaths& paths, const std::string& coreBin) {
  Hooks h;
  h.peerCredentials = readPeerCredentials;
  // The console user is read as the owner of the console path each time the hook runs.
  h.consoleUser = [console = paths.consolePath] { return fileOwner(console); };
  h.chownFile = [](const std::string& path, uint32_t uid) {
    return chownFile(path, static_cast<uid_t>(uid));
  };
  h.pickTunAddrs = [] { return pickTunAddrs(localOccupied(listInterfaceAddrs, runNetstat)); };
  h.controlledDirs = [paths] { return macControlledDirs(paths); };
  h.pickLocalPort = localPortPicker();

  // The networksetup path is resolved once, here, and captured by every proxy call.
  const auto proxy = std::make_shared<SystemProxy>(
      paths, [networksetup = toolPath("/usr/sbin/networksetup")](const std::vector<std::string>& args,
                                                                  std::chrono::milliseconds limit) {
        return runTool(networksetup, args, limit);
      });
  h.setSystemProxy = [proxy](int port) { proxy->set(port); };
  h.clearSystemProxy = [proxy] { return proxy->clear(); };
  h.clearSystemProxyBy = [proxy](std::chrono::steady_clock::time_point deadline) { return proxy->clear(deadline); };
  h.recordedProxyPort = [proxy] { return proxy->recordedPort(); };

  SweepEnv sweep;
  sweep.tunStatePath = paths.tunStatePath;
  // The sweep resolves each tool's path on every call.
  sweep.run = [](const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    return runTool(toolPath(program), args, limit);
  };
  sweep.now = [] { return std::chrono::steady_clock::now(); };
  // This copies the hook assigned above. If it were moved before that assignment, the sweep would
  // hold an empty function.
  sweep.clearSystemProxy = h.clearSystemProxy;
  h.networkSweep = [sweep](std::chrono::milliseconds budget) { cleanupNetwork(sweep, budget); };

  // `paths` and `coreBin` are captured by value, so the hook outlives this call's arguments.
  h.launchCore = [paths, coreBin](const std::string& bytes) { return launchCore(paths, coreBin, bytes); };
  h.releaseFreedMemory = releaseFreedMemory;
  return h;
}

}  // namespace movaro::helper
