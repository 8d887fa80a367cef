/*
 * Picks a fallback tag without latency data. It goes through the subscriptions in order and takes
 * the first one whose first node is still in the merged list and that has connectable nodes. There
 * the selector's region rule decides, or else the first connectable node is used. Failing that, it
 * takes the first merged entry, or none when that list is empty.
 */
#include "core/selection/default_selection.h"

#include "core/contracts/node_selector.h"

namespace movaro {

DefaultSelectionPolicy::DefaultSelectionPolicy(const NodeSelector& selector) : selector_(selector) {}

std::optional<QString> DefaultSelectionPolicy::pick(const SubscriptionsSnapshot& snapshot) const {
  for (const SubscriptionSource& source : snapshot.sources) {
    if (source.nodes.isEmpty() || !snapshot.merged.containsTag(source.nodes.first().tag)) continue;
    const QList<NodeEntry> connectable = source.connectable();
    if (connectable.isEmpty()) continue;
    // With empty latencies the selector can only return an untested choice.
    if (const auto decision = selector_.decide(connectable, {})) return decision->tag;
    return connectable.first().tag;
  }
  if (snapshot.merged.entries.isEmpty()) return std::nullopt;
  return snapshot.merged.entries.first().tag;
}

}  // namespace movaro
