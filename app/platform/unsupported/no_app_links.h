#pragma once

#include "core/contracts/app_link_source.h"

namespace movaro {

// No links ever arrive.
class NoAppLinks final : public AppLinkSource {
 public:
  Registration links(std::function<void(const QString&)> listener) override;
  QCoro::Task<std::optional<QString>> takeLaunchUrl() override;
};

}  // namespace movaro
