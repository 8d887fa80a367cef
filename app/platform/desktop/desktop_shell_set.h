/*
 * Holds the shell, links, file hand-off and quit objects, which create() wires to one shared
 * bridge.
 */
#pragma once

#include <memory>

#include "channels/binary_messenger.h"
#include "platform/desktop/channel_app_links.h"
#include "platform/desktop/channel_desktop_shell.h"
#include "platform/desktop/desktop_app_quit.h"
#include "platform/desktop/desktop_file_handoff.h"

namespace movaro {

// The four users of bridge/tray, sharing one bridge.
struct DesktopShellSet {
  std::shared_ptr<ChannelDesktopShell> shell;
  std::shared_ptr<ChannelAppLinks> links;
  std::shared_ptr<DesktopFileHandoff> fileHandoff;
  std::shared_ptr<DesktopAppQuit> quit;

  // Only the shell receives the scheduler.
  static DesktopShellSet create(channels::BinaryMessenger& messenger, Scheduler& scheduler);
};

}  // namespace movaro
