/*
 * Asks the native side, over the bridge's channel, to quit the app. Only a boolean true answer
 * counts as accepted; any thrown error reads as false.
 */
#include "platform/desktop/desktop_app_quit.h"

#include "platform/desktop/desktop_bridge.h"

namespace movaro {

DesktopAppQuit::DesktopAppQuit(std::shared_ptr<DesktopBridge> bridge) : bridge_(std::move(bridge)) {}

QCoro::Task<bool> DesktopAppQuit::request() {
  try {
    const channels::Value answer = co_await bridge_->channel().invokeAsync("quitApp");
    co_return answer.is_boolean() && answer.get<bool>();
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace movaro
