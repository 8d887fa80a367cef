/*
 * Merges an earlier persisted state into the live one. Subscriptions and user rules that only the
 * earlier state has go in front of the live ones, and the joining subscriptions' nodes are
 * retagged so that no tag repeats one already taken. The earlier selection moves onto the node it
 * names in a joining subscription or in the live counterpart; it replaces the live selection only
 * in the cases checked at the end.
 */
#include "core/storage/earlier_state_merge.h"

#include <algorithm>
#include <optional>

#include <QStringList>

#include "core/model/node_tagger.h"

namespace movaro {
namespace {

QString siteOf(const QString& domain) {
  const QString lower = domain.toLower();
  // Lower-cases the domain and drops a leading "*.", so *.Example.com and example.com count as one
  // site.
  return lower.startsWith(QLatin1String("*.")) ? lower.mid(2) : lower;
}

qsizetype indexOfTag(const QList<NodeEntry>& nodes, const QString& tag) {
  for (qsizetype i = 0; i < nodes.size(); ++i) {
    if (nodes[i].tag == tag) return i;
  }
  return -1;
}

// The subscription of `sources` that stands for `source`: the same id, else the same address.
const SubscriptionSource* counterpartOf(const QList<SubscriptionSource>& sources, const SubscriptionSource& source) {
  for (const SubscriptionSource& candidate : sources) {
    // Ids are tried across all sources before any address, so an id match wins even when another
    // source with the same address comes earlier.
    if (candidate.id == source.id) return &candidate;
  }
  for (const SubscriptionSource& candidate : sources) {
    if (candidate.url == source.url) return &candidate;
  }
  return nullptr;
}

// The tag, in the subscription that stands for it, of the node an earlier pick named: the same
// share link, else the same name. None when that subscription no longer has it.
std::optional<QString> counterpartTag(const SubscriptionSource* holder, const NodeEntry& picked) {
  if (!holder) return std::nullopt;
  // An empty share link matches nothing, so only the display name is compared then.
  if (!picked.rawLink.isEmpty()) {
    for (const NodeEntry& node : holder->nodes) {
      if (node.rawLink == picked.rawLink) return node.tag;
    }
  }
  for (const NodeEntry& node : holder->nodes) {
    if (node.displayName == picked.displayName) return node.tag;
  }
  return std::nullopt;
}

bool namesAnyNode(const QList<SubscriptionSource>& sources, const QString& tag) {
  return std::any_of(sources.begin(), sources.end(),
                     [&](const SubscriptionSource& source) { return indexOfTag(source.nodes, tag) >= 0; });
}

}  // namespace

QList<NodeEntry> retagAvoiding(const QList<NodeEntry>& nodes, const QSet<QString>& taken) {
  // Nodes come back unchanged when no tag clashes; otherwise all tags are reassigned together,
  // with assigned[i] taken as the tag of nodes[i].
  if (taken.isEmpty()) return nodes;
  QStringList tags;
  tags.reserve(nodes.size());
  bool clash = false;
  for (const NodeEntry& node : nodes) {
    clash = clash || taken.contains(node.tag);
    tags.append(node.tag);
  }
  if (!clash) return nodes;
  const QStringList assigned = NodeTagger::assignTags(tags, taken);
  QList<NodeEntry> result;
  result.reserve(nodes.size());
  for (qsizetype i = 0; i < nodes.size(); ++i) {
    result.append(NodeEntry{assigned[i], nodes[i].displayName, nodes[i].rawLink});
  }
  return result;
}

QList<SubscriptionSource> earlierSubscriptionsOnly(const QList<SubscriptionSource>& live,
                                                   const QList<SubscriptionSource>& earlier) {
  QSet<QString> ids;
  QSet<QString> urls;
  for (const SubscriptionSource& source : live) {
    ids.insert(source.id);
    urls.insert(source.url);
  }
  QList<SubscriptionSource> only;
  for (const SubscriptionSource& source : earlier) {
    // An earlier subscription is dropped when its id or address matches a live one or one already
    // kept, so the first of two earlier duplicates wins.
    if (ids.contains(source.id) || urls.contains(source.url)) continue;
    ids.insert(source.id);
    urls.insert(source.url);
    only.append(source);
  }
  return only;
}

QList<UserRule> earlierRulesOnly(const QList<UserRule>& live, const QList<UserRule>& earlier) {
  QSet<QString> ids;
  QSet<QString> sites;
  for (const UserRule& rule : live) {
    ids.insert(rule.id);
    sites.insert(siteOf(rule.domain));
  }
  QList<UserRule> only;
  for (const UserRule& rule : earlier) {
    const QString site = siteOf(rule.domain);
    if (ids.contains(rule.id) || sites.contains(site)) continue;
    ids.insert(rule.id);
    sites.insert(site);
    only.append(rule);
  }
  return only;
}

QList<UserRule> mergeEarlierRules(const QList<UserRule>& live, const QList<UserRule>& earlier) {
  return earlierRulesOnly(live, earlier) + live;
}

PersistedState mergeEarlierState(const PersistedState& live, const PersistedState& earlier) {
  QSet<QString> taken;
  // taken starts with every live tag and grows with each joining subscription, so later joiners
  // also avoid the tags of earlier joiners.
  for (const SubscriptionSource& source : live.subscriptions) {
    for (const NodeEntry& node : source.nodes) taken.insert(node.tag);
  }
  QList<SubscriptionSource> joining = earlierSubscriptionsOnly(live.subscriptions, earlier.subscriptions);
  // Where the earlier pick lies once the earlier nodes gave way; none when its node is not kept.
  std::optional<QString> earlierPick;
  bool pickFound = false;
  // joining keeps the order of earlier.subscriptions, so next walks it alongside them and matches
  // each joiner by id and address.
  qsizetype next = 0;
  for (const SubscriptionSource& source : earlier.subscriptions) {
    const qsizetype at = earlier.selectedTag ? indexOfTag(source.nodes, *earlier.selectedTag) : -1;
    const bool joins = next < joining.size() && joining[next].id == source.id && joining[next].url == source.url;
    if (joins) {
      SubscriptionSource& joined = joining[next++];
      joined.nodes = retagAvoiding(source.nodes, taken);
      for (const NodeEntry& node : std::as_const(joined.nodes)) taken.insert(node.tag);
      // Retagging keeps the node order, so index at still finds the picked node under its new tag.
      if (at >= 0 && !pickFound) earlierPick = joined.nodes[at].tag;
    } else if (at >= 0 && !pickFound) {
      // The same subscription is held now: the pick moves to its node there.
      const SubscriptionSource* holder = counterpartOf(live.subscriptions, source);
      // The pick goes to the node with the same share link or name in the live counterpart, or in
      // a joining one when there is no live counterpart; it is none when the chosen subscription
      // has no such node.
      earlierPick = counterpartTag(holder ? holder : counterpartOf(joining, source), source.nodes[at]);
    }
    // Only the first earlier subscription that holds the tag decides where the pick goes.
    pickFound = pickFound || at >= 0;
  }
  PersistedState merged = live;
  merged.subscriptions = joining + live.subscriptions;
  merged.userRules = mergeEarlierRules(live.userRules, earlier.userRules);
  merged.subscriptionFetchRevision = std::min(live.subscriptionFetchRevision, earlier.subscriptionFetchRevision);

  // A pick that names no node of its own state is taken as it is, unless that now names a node
  // of another subscription.
  if (!pickFound && earlier.selectedTag && !namesAnyNode(merged.subscriptions, *earlier.selectedTag)) {
    earlierPick = earlier.selectedTag;
  }
  const bool liveChosen = live.selectedTag && !live.selectionFilledIn;
  const bool earlierChosen = earlier.selectedTag && !earlier.selectionFilledIn;
  // A live selection that was chosen is never replaced. A filled-in live selection gives way only
  // to an earlier chosen one, and an empty live selection takes any earlier pick.
  if (earlierPick && (!live.selectedTag || (!liveChosen && earlierChosen))) {
    merged.selectedTag = earlierPick;
    merged.selectionFilledIn = earlier.selectionFilledIn;
  }
  return merged;
}

bool holdsEarlierItems(const PersistedState& state, const PersistedState& earlier) {
  // True when merging would add no subscription and no rule.
  return earlierSubscriptionsOnly(state.subscriptions, earlier.subscriptions).isEmpty() &&
         earlierRulesOnly(state.userRules, earlier.userRules).isEmpty();
}

}  // namespace movaro
