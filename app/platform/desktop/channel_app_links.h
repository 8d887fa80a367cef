#pragma once

#include <memory>

#include "core/contracts/app_link_source.h"

namespace movaro {

class DesktopBridge;

// Links opened in the application, through bridge/tray: the launch URL once, then "openUrl" calls.
class ChannelAppLinks final : public AppLinkSource {
 public:
  explicit ChannelAppLinks(std::shared_ptr<DesktopBridge> bridge);

  Registration links(std::function<void(const QString&)> listener) override;
  QCoro::Task<std::optional<QString>> takeLaunchUrl() override;

 private:
  std::shared_ptr<DesktopBridge> bridge_;
};

}  // namespace movaro
