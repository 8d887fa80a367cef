/*
 * Link source stub: listeners are dropped and no launch URL is ever returned.
 */
#include "platform/unsupported/no_app_links.h"

namespace movaro {

Registration NoAppLinks::links(std::function<void(const QString&)>) {
  return Registration();
}
QCoro::Task<std::optional<QString>> NoAppLinks::takeLaunchUrl() {
  co_return std::nullopt;
}

}  // namespace movaro
