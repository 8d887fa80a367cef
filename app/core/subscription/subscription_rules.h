#pragma once

#include <optional>

#include <QString>

#include "core/async/instant.h"
#include "core/model/subscription.h"

namespace movaro {

// Rules about one subscription that the views, the update scheduler and the connection check share.
class SubscriptionSourceRules {
 public:
  static QString displayName(const SubscriptionSource& source);
  // The first that applies: an edited custom name, the provider's title, the remarks title,
  // any other custom name, the host of the address, the address itself.
  static QString resolvedName(const std::optional<QString>& customName,
                              const std::optional<CustomNameSource>& customNameSource,
                              const std::optional<QString>& title, const std::optional<QString>& remarksTitle,
                              const QString& url);
  static bool sourceUserInfoIsFresh(const SubscriptionSource& source, Instant now);
  // User info fetched at most 24 hours ago (both ends included; a fetch in the future is not fresh).
  static bool userInfoIsFresh(const std::optional<Instant>& fetchedAt, bool hasUserInfo, Instant now);
  static bool isDueForAutoUpdate(const SubscriptionSource& source, Instant now);
};

}  // namespace movaro
