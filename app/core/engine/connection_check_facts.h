#pragma once

#include <functional>
#include <optional>
#include <utility>

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include "core/model/app_preferences.h"
#include "core/model/connection.h"
#include "core/model/subscription.h"
#include "core/runtime/connection_check_types.h"
#include "core/selection/region_resolver.h"

namespace movaro {

class Scheduler;
class SubscriptionFetcher;

// A name's flag code and the name without flag emoji.
using FlagFunction = std::function<NodeFlag(const QString& name)>;

// Turns the engine's live state into the plain facts a connection check works on.
class ConnectionCheckFacts {
 public:
  // `readSubscriptions` is called once now and again whenever the check looks again.
  static ConnectionCheckContext context(const ConnectionSnapshot& snapshot, SubscriptionFetcher& fetcher,
                                        FlagFunction flagOf, QSet<QString> removingIds,
                                        std::optional<QString> failureText, TunnelMethod method,
                                        std::function<SubscriptionsSnapshot()> readSubscriptions,
                                        std::optional<QString> targetTag, const Scheduler& scheduler);
  static CheckSubscriptionFacts subscription(const SubscriptionsSnapshot& snapshot, const QSet<QString>& removingIds,
                                             const std::optional<QString>& targetTag, Instant now);
  static CheckLineFacts line(const SubscriptionsSnapshot& snapshot, const FlagFunction& flagOf,
                             const QSet<QString>& removingIds, const std::optional<QString>& targetTag);
  // Whether the node's protocol depends on an accurate clock; none when it cannot be told.
  static QCoro::Task<std::optional<bool>> timeSensitive(SubscriptionsSnapshot snapshot, QString tag);
};

// The same for the node at `position` among the catalogue entries of an outbounds text. Pure, so
// that a long text can be read on a worker; throws on a text that is not an outbounds array.
std::optional<bool> timeSensitiveAt(const std::pair<QString, int>& outboundsAndPosition);

}  // namespace movaro
