#pragma once

#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>

#include "core/async/registration.h"

namespace movaro {

// URLs opened in the application.
class AppLinkSource {
 public:
  virtual ~AppLinkSource() = default;

  // Broadcast stream of URL texts opened while the application runs.
  [[nodiscard]] virtual Registration links(std::function<void(const QString&)> listener) = 0;
  // The launch URL, handed out once; none when there is none, it is empty, or the platform fails.
  virtual QCoro::Task<std::optional<QString>> takeLaunchUrl() = 0;
};

}  // namespace movaro
