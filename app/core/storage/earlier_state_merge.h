#pragma once

#include <QList>

#include "core/model/persisted_state.h"

namespace movaro {

// Data read back from a file that was set aside while the key store refused its key joins what
// the user has now: both lists are kept, and where both hold the same item the one of now stays.

// The earlier subscriptions that `live` does not hold, by id or address, in their order.
QList<SubscriptionSource> earlierSubscriptionsOnly(const QList<SubscriptionSource>& live,
                                                   const QList<SubscriptionSource>& earlier);
// The earlier rules that `live` does not hold, by id or site (a leading "*." aside).
QList<UserRule> earlierRulesOnly(const QList<UserRule>& live, const QList<UserRule>& earlier);
// The earlier-only items first, as they came first, then the live ones; the live selection, or
// the earlier one when there is none; the older fetch revision, so that a refetch the earlier
// sources still need is not skipped.
PersistedState mergeEarlierState(const PersistedState& live, const PersistedState& earlier);

}  // namespace movaro
