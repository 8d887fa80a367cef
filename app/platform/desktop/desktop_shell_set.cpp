/*
 * Builds the four bridge/tray users around one DesktopBridge, so its single call handler and
 * channel serve all of them.
 */
#include "platform/desktop/desktop_shell_set.h"

#include "platform/desktop/desktop_bridge.h"

namespace movaro {

DesktopShellSet DesktopShellSet::create(channels::BinaryMessenger& messenger, Scheduler& scheduler) {
  auto bridge = std::make_shared<DesktopBridge>(messenger);
  return DesktopShellSet{
      std::make_shared<ChannelDesktopShell>(bridge, scheduler), std::make_shared<ChannelAppLinks>(bridge),
      std::make_shared<DesktopFileHandoff>(bridge), std::make_shared<DesktopAppQuit>(bridge)};
}

}  // namespace movaro
