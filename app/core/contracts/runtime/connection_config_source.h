#pragma once

#include <cstdint>
#include <optional>

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include "core/model/prepared_config.h"
#include "core/model/subscription.h"

namespace movaro {

// How the connection and latency services reach back into their owner for configurations and
// for what the running configuration is compared against.
class ConnectionConfigSource {
 public:
  virtual ~ConnectionConfigSource() = default;

  // A configuration for `targetTag`, or for latency tests when it is none (then limited to
  // `onlyTags` when given). Raises MovaroFailure (KernelConfigException among them).
  virtual QCoro::Task<PreparedConfig> prepare(std::optional<QString> targetTag,
                                              std::optional<QSet<QString>> onlyTags) = 0;
  virtual QSet<QString> connectableTags() const = 0;
  virtual std::optional<QString> currentOutboundsJson() const = 0;
  virtual QString currentRulesSignature() const = 0;
  // The repository's current snapshot; its connectionTarget() names the node to connect to.
  virtual SubscriptionsSnapshot subscriptions() const = 0;
  // Moves on when removing a subscription touches the running or wanted node; work that sees it
  // move while it waited drops its result.
  virtual std::int64_t removalGeneration() const = 0;
};

}  // namespace movaro
