#pragma once

#include <optional>

#include <QString>

#include "core/async/instant.h"
#include "core/engine/display_phase.h"
#include "core/model/connection.h"
#include "core/model/node_text.h"
#include "core/model/subscription.h"

namespace movaro {

class LocalCalendar;

// Plan figures of one subscription, in GiB (1 GiB = 1,073,741,824 bytes).
struct SubscriptionMetadata {
  std::optional<Instant> expiresAt{};
  bool expiresNever = false;
  std::optional<double> remainingGb{};
  std::optional<double> totalGb{};
  std::optional<double> usedGb{};

  friend bool operator==(const SubscriptionMetadata&, const SubscriptionMetadata&) = default;
};

struct TrafficGigabytes {
  std::optional<double> totalGb{};
  std::optional<double> usedGb{};

  friend bool operator==(const TrafficGigabytes&, const TrafficGigabytes&) = default;
};

// The traffic and expiry figures the screens show for a subscription.
class EngineRules {
 public:
  static constexpr double kBytesPerGb = 1073741824.0;

  static TrafficGigabytes gigabytes(const std::optional<SubscriptionUserInfo>& info);
  // A calendar expiry date (node names, status lines) stands for noon local time of that day.
  static SubscriptionMetadata metadata(const std::optional<NodeTextInfo>& textInfo,
                                       const std::optional<SubscriptionStatusInfo>& statusInfo,
                                       const std::optional<SubscriptionUserInfo>& userInfo,
                                       const LocalCalendar& calendar);
};

class PresentationRules {
 public:
  virtual ~PresentationRules() = default;

  virtual DisplayPhase displayPhase(ConnectionLayerPhase phase, const std::optional<QString>& failureText) const = 0;
  // The sentence that replaces a connection failure once the plan is known to be over; only for
  // recent user information.
  virtual std::optional<QString> planFailureMessage(const std::optional<SubscriptionUserInfo>& info, bool fresh,
                                                    Instant now) const = 0;
};

class DefaultPresentationRules final : public PresentationRules {
 public:
  DisplayPhase displayPhase(ConnectionLayerPhase phase, const std::optional<QString>& failureText) const override;
  std::optional<QString> planFailureMessage(const std::optional<SubscriptionUserInfo>& info, bool fresh,
                                            Instant now) const override;
};

}  // namespace movaro
