#pragma once

#include <QString>
#include <optional>

#include "core/model/subscription.h"

namespace movaro {

// Reads the "subscription-userinfo" header: upload, download, total and expire pairs.
class SubscriptionUserInfoParser {
 public:
  static std::optional<SubscriptionUserInfo> parse(const QString& value);

  struct Expiry {
    std::optional<Instant> time;
    bool never = false;
    bool operator==(const Expiry&) const = default;
  };
  // None when the value gives no answer. Seconds and milliseconds are both understood.
  static std::optional<Expiry> expiry(const QString& value);
};

}  // namespace movaro
