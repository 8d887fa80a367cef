#include "core/storage/earlier_state_merge.h"

#include <algorithm>

#include <QSet>

namespace movaro {
namespace {

QString siteOf(const QString& domain) {
  const QString lower = domain.toLower();
  return lower.startsWith(QLatin1String("*.")) ? lower.mid(2) : lower;
}

}  // namespace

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

PersistedState mergeEarlierState(const PersistedState& live, const PersistedState& earlier) {
  PersistedState merged = live;
  merged.subscriptions = earlierSubscriptionsOnly(live.subscriptions, earlier.subscriptions) + live.subscriptions;
  merged.userRules = earlierRulesOnly(live.userRules, earlier.userRules) + live.userRules;
  if (!merged.selectedTag) merged.selectedTag = earlier.selectedTag;
  merged.subscriptionFetchRevision = std::min(live.subscriptionFetchRevision, earlier.subscriptionFetchRevision);
  return merged;
}

}  // namespace movaro
