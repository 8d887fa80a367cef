/*
 * Gathers what a connection check needs to know about subscriptions and lines, ignoring
 * subscriptions that are being removed. `context` reads the subscriptions once for the initial
 * facts and stores closures that read them again later, so reloaded facts follow the current
 * state. timeSensitive finds a node's position within its source's outbound JSON and parses that
 * JSON on a worker through timeSensitiveAt.
 */
#include "core/engine/connection_check_facts.h"

#include <QHash>

#include <nlohmann/json.hpp>

#include "core/async/scheduler.h"
#include "core/model/outbound_catalog.h"
#include "core/runtime/connection_check_rules.h"
#include "core/selection/node_region.h"
#include "core/subscription/heavy_work.h"
#include "core/subscription/subscription_fetcher.h"
#include "core/subscription/subscription_rules.h"

namespace movaro {

namespace {

// Keeps the snapshot's order, leaving out sources whose id is in removingIds.
QList<SubscriptionSource> remaining(const SubscriptionsSnapshot& snapshot, const QSet<QString>& removingIds) {
  QList<SubscriptionSource> sources;
  for (const SubscriptionSource& source : snapshot.sources) {
    if (!removingIds.contains(source.id)) sources.append(source);
  }
  return sources;
}

bool holdsTag(const SubscriptionSource& source, const QString& tag) {
  return std::any_of(source.nodes.begin(), source.nodes.end(), [&tag](const NodeEntry& node) { return node.tag == tag; });
}

}  // namespace

ConnectionCheckContext ConnectionCheckFacts::context(const ConnectionSnapshot& snapshot, SubscriptionFetcher& fetcher,
                                                     FlagFunction flagOf, QSet<QString> removingIds,
                                                     std::optional<QString> failureText, TunnelMethod method,
                                                     std::function<SubscriptionsSnapshot()> readSubscriptions,
                                                     std::optional<QString> targetTag, const Scheduler& scheduler) {
  const SubscriptionsSnapshot current = readSubscriptions();
  ConnectionCheckContext context;
  context.snapshot = snapshot;
  context.subscriptionFacts = subscription(current, removingIds, targetTag, scheduler.now());
  context.lineFacts = line(current, flagOf, removingIds, targetTag);
  context.tunnelMethod = method;
  context.failureText = std::move(failureText);
  // The closure holds the scheduler by reference, so the scheduler must outlive the context; each
  // call rereads the subscriptions and the current time.
  context.reloadSubscriptionFacts = [readSubscriptions, removingIds, targetTag, &scheduler] {
    return subscription(readSubscriptions(), removingIds, targetTag, scheduler.now());
  };
  // The fetcher is likewise held by reference and must outlive the context.
  context.probeSubscription = [&fetcher](QString url, CancelToken cancel) { return fetcher.probe(url, cancel); };
  context.timeSensitive = [readSubscriptions](QString tag) { return timeSensitive(readSubscriptions(), tag); };
  return context;
}

CheckSubscriptionFacts ConnectionCheckFacts::subscription(const SubscriptionsSnapshot& snapshot,
                                                          const QSet<QString>& removingIds,
                                                          const std::optional<QString>& targetTag, Instant now) {
  const QList<SubscriptionSource> sources = remaining(snapshot, removingIds);
  CheckSubscriptionFacts facts;
  // lineCount counts every connectable merged node, including those of sources being removed,
  // while subscriptionCount leaves those sources out.
  facts.subscriptionCount = static_cast<int>(sources.size());
  facts.lineCount = static_cast<int>(snapshot.merged.connectable().size());
  std::optional<SubscriptionSource> chosen;
  if (targetTag) {
    for (const SubscriptionSource& source : sources) {
      if (holdsTag(source, *targetTag)) {
        chosen = source;
        break;
      }
    }
  }
  // With no target, or when no remaining source holds it, the first remaining source is chosen;
  // with no remaining sources the facts keep their defaults.
  if (!chosen && !sources.isEmpty()) chosen = sources.first();
  if (!chosen) return facts;
  facts.subscriptionId = chosen->id;
  facts.url = chosen->url;
  facts.userInfo = chosen->userInfo;
  facts.userInfoFresh = SubscriptionSourceRules::sourceUserInfoIsFresh(*chosen, now);
  facts.lastRefreshedAt = chosen->lastRefreshedAt;
  // The last error is set only when one is recorded for the chosen source.
  if (const auto error = snapshot.errors.constFind(chosen->id); error != snapshot.errors.constEnd()) {
    facts.lastError = *error;
  }
  facts.refreshing = snapshot.refreshingIds.contains(chosen->id);
  return facts;
}

CheckLineFacts ConnectionCheckFacts::line(const SubscriptionsSnapshot& snapshot, const FlagFunction& flagOf,
                                          const QSet<QString>& removingIds, const std::optional<QString>& targetTag) {
  QHash<QString, QString> owner;
  for (const SubscriptionSource& source : remaining(snapshot, removingIds)) {
    // When two sources hold the same tag, the later one overwrites the entry and owns the tag.
    for (const NodeEntry& node : source.nodes) owner.insert(node.tag, source.id);
  }
  const DefaultRegionResolver regions;
  CheckLineFacts facts;
  facts.tag = targetTag;
  for (const NodeEntry& entry : snapshot.merged.connectable()) {
    const auto ownerId = owner.constFind(entry.tag);
    // Nodes whose owner is being removed have no entry here and are skipped.
    if (ownerId == owner.constEnd()) continue;
    std::optional<QString> region = regions.regionCode(entry.tag);
    // The region comes from the tag first and falls back to the display name.
    if (!region) region = regions.regionCode(entry.displayName);
    facts.nodes.append(CheckNode{entry.tag, flagOf(entry.displayName).name, *ownerId, region});
  }
  if (targetTag) {
    // The name is searched among all merged entries, not only the connectable ones, so a target
    // outside the connectable list still gets a name.
    for (const NodeEntry& entry : snapshot.merged.entries) {
      if (entry.tag == *targetTag) {
        facts.name = flagOf(entry.displayName).name;
        break;
      }
    }
    // subscriptionId stays unset when no remaining source owns the target.
    if (const auto ownerId = owner.constFind(*targetTag); ownerId != owner.constEnd()) facts.subscriptionId = *ownerId;
  }
  return facts;
}

QCoro::Task<std::optional<bool>> ConnectionCheckFacts::timeSensitive(SubscriptionsSnapshot snapshot, QString tag) {
  const std::optional<SubscriptionSource> source = snapshot.sourceOfTag(tag);
  // Gives nullopt when the tag has no source or that source has no outbound JSON.
  if (!source || !source->outboundsJson) co_return std::nullopt;
  int position = -1;
  for (qsizetype i = 0; i < source->nodes.size(); ++i) {
    if (source->nodes[i].tag == tag) {
      position = static_cast<int>(i);
      break;
    }
  }
  // The tag's index in the source's node list is used as its index among the catalog entries
  // parsed from that JSON.
  if (position < 0) co_return std::nullopt;
  const QString& text = *source->outboundsJson;
  try {
    // The text and position are copied into the heavy job; any failure of the job gives nullopt.
    co_return co_await runHeavy(text.size(), timeSensitiveAt, std::pair<QString, int>(text, position));
  } catch (...) {
    co_return std::nullopt;
  }
}

std::optional<bool> timeSensitiveAt(const std::pair<QString, int>& outboundsAndPosition) {
  const auto& [text, position] = outboundsAndPosition;
  const std::vector<nlohmann::json> array = OutboundCatalog::parseArray(text);
  const QList<CatalogEntry> entries = OutboundCatalog::entries(array);
  // An out-of-range position gives nullopt; otherwise the entry's index picks the raw JSON element
  // that isTimeSensitiveOutbound judges.
  if (position < 0 || position >= entries.size()) return std::nullopt;
  return ConnectionCheckRules::isTimeSensitiveOutbound(array[static_cast<std::size_t>(entries[position].index)]);
}

}  // namespace movaro
