#include "platform/desktop/channel_app_links.h"

#include "platform/desktop/desktop_bridge.h"

namespace movaro {

ChannelAppLinks::ChannelAppLinks(std::shared_ptr<DesktopBridge> bridge) : bridge_(std::move(bridge)) {}

Registration ChannelAppLinks::links(std::function<void(const QString&)> listener) {
  return bridge_->links(std::move(listener));
}

QCoro::Task<std::optional<QString>> ChannelAppLinks::takeLaunchUrl() {
  // The handler must be in place before the native side learns that App is ready for "openUrl".
  bridge_->ensureHandler();
  try {
    const channels::Value answer = co_await bridge_->channel().invokeAsync("takeLaunchUrl");
    if (!answer.is_string() || answer.get<std::string>().empty()) co_return std::nullopt;
    co_return QString::fromStdString(answer.get<std::string>());
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace movaro
