#include "cmd/orvo-helper/hooks.h"

#include "cmd/orvo-helper/cleanup_routes.h"
#include "cmd/orvo-helper/dirs.h"
#include "cmd/orvo-helper/inject.h"
#include "cmd/orvo-helper/paths.h"
#include "cmd/orvo-helper/proxyown.h"
#include "cmd/orvo-helper/run_tool.h"
#include "cmd/orvo-helper/tunpick.h"

#include <memory>

namespace movaro::helper {

Hooks realHooks(const HelperPaths& paths, const std::string& coreBin) {
  Hooks h;
  h.peerCredentials = readPeerCredentials;
  h.consoleUser = [console = paths.consolePath] { return fileOwner(console); };
  h.chownFile = [](const std::string& path, uint32_t uid) {
    return chownFile(path, static_cast<uid_t>(uid));
  };
  h.pickTunAddrs = [] { return pickTunAddrs(localOccupied(listInterfaceAddrs, runNetstat)); };
  h.controlledDirs = [paths] { return macControlledDirs(paths); };
  h.pickLocalPort = pickLocalPort;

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
  sweep.run = [](const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    return runTool(toolPath(program), args, limit);
  };
  sweep.now = [] { return std::chrono::steady_clock::now(); };
  sweep.clearSystemProxy = h.clearSystemProxy;
  h.networkSweep = [sweep](std::chrono::milliseconds budget) { cleanupNetwork(sweep, budget); };

  h.launchCore = [paths, coreBin](const std::string& bytes) { return launchCore(paths, coreBin, bytes); };
  return h;
}

}  // namespace movaro::helper
