#include "cmd/orvo-helper/hooks.h"

#include "cmd/orvo-helper/dirs.h"
#include "cmd/orvo-helper/inject.h"
#include "cmd/orvo-helper/paths.h"
#include "cmd/orvo-helper/tunpick.h"

namespace movaro::helper {

Hooks realHooks(const HelperPaths& paths) {
  Hooks h;
  h.peerCredentials = readPeerCredentials;
  h.consoleUser = [console = paths.consolePath] { return fileOwner(console); };
  h.chownFile = [](const std::string& path, uint32_t uid) {
    return chownFile(path, static_cast<uid_t>(uid));
  };
  h.pickTunAddrs = [] { return pickTunAddrs(localOccupied(listInterfaceAddrs, runNetstat)); };
  h.controlledDirs = [paths] { return macControlledDirs(paths); };
  return h;
}

}  // namespace movaro::helper
