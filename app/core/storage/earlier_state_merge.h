#pragma once

#include <QList>
#include <QSet>
#include <QString>

#include "core/model/persisted_state.h"

namespace movaro {

// Data read back from a file that was set aside while the key store refused its key joins what
// the user has now by one rule, whether it is read back at a start or during the run:
// - both lists are kept, the earlier-only items first; where both hold the same item (same id,
//   or for subscriptions the same address, for rules the same site) the one of now stays;
// - nodes held now keep their tags; an earlier node whose tag is taken gives way and is renamed;
// - the user's own pick wins over one the app filled in, on whichever side it is; of two picks of
//   the same kind the one of now stays.

// The nodes with their tags where none is in `taken`; else the tags the tagger gives them while
// avoiding `taken` (a free tag stays, a taken one gets the first free " (n)").
QList<NodeEntry> retagAvoiding(const QList<NodeEntry>& nodes, const QSet<QString>& taken);
// The earlier subscriptions that `live` does not hold, by id or address, in their order.
QList<SubscriptionSource> earlierSubscriptionsOnly(const QList<SubscriptionSource>& live,
                                                   const QList<SubscriptionSource>& earlier);
// The earlier rules that `live` does not hold, by id or site (a leading "*." aside).
QList<UserRule> earlierRulesOnly(const QList<UserRule>& live, const QList<UserRule>& earlier);
// The earlier-only rules first, then the live ones.
QList<UserRule> mergeEarlierRules(const QList<UserRule>& live, const QList<UserRule>& earlier);
// Subscriptions, pick and rules by the rule above; the older fetch revision, so that a refetch
// the earlier sources still need is not skipped. Merging the same earlier state twice changes
// nothing the second time.
PersistedState mergeEarlierState(const PersistedState& live, const PersistedState& earlier);
// Whether `state` holds every subscription and rule of `earlier` (as the merge matches them).
bool holdsEarlierItems(const PersistedState& state, const PersistedState& earlier);

}  // namespace movaro
