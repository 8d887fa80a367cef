/*
 * Chooses one node from a candidate list by region preference and then by latency, and returns its
 * tag with the reason, region and latency behind the choice. decide first builds a pool that
 * leaves out informational names and nodes whose test failed. It then tries four stages in order:
 * the fastest measured node of each preferred region, the first unmeasured node of a preferred
 * region, the fastest node outside them, and the first node outside them. launchChoose accepts
 * only a measured result.
 */
#include "core/selection/auto_node_selector.h"

#include <vector>

#include "core/model/informational_name_rule.h"
#include "core/selection/node_region.h"

namespace movaro {

namespace {

struct Candidate {
  const NodeEntry* node;
  std::optional<QString> region;
  std::optional<int> latency;
};

AutoSelection selectionOf(const Candidate& c, AutoSelectionReason reason) {
  return AutoSelection{c.node->tag, reason, c.region, c.latency};
}

// The measured candidate with the smallest latency, the first on a tie.
const Candidate* fastest(const std::vector<const Candidate*>& candidates) {
  const Candidate* best = nullptr;
  for (const Candidate* c : candidates) {
    if (c->latency && (!best || *c->latency < *best->latency)) best = c;
  }
  return best;
}

}  // namespace

const QStringList& DefaultNodeSelector::preferredRegions() {
  static const QStringList regions = {QStringLiteral("HK"), QStringLiteral("TW"), QStringLiteral("JP"),
                                      QStringLiteral("US"), QStringLiteral("SG")};
  return regions;
}

std::optional<AutoSelection> DefaultNodeSelector::decide(const QList<NodeEntry>& candidates,
                                                         const NodeLatencies& latencies) const {
  // The vector is reserved to its full size so no push_back reallocates, because ofRegion and
  // others hand out pointers into it.
  std::vector<Candidate> pool;
  pool.reserve(static_cast<std::size_t>(candidates.size()));
  for (const NodeEntry& node : candidates) {
    if (InformationalNameRule::matches(node.displayName)) continue;
    std::optional<int> latency;
    if (auto it = latencies.constFind(node.tag); it != latencies.constEnd()) {
      // A nonpositive latency marks a failed test and drops the node. A node with no entry at all
      // stays in as unmeasured.
      if (*it <= 0) continue;  // the test failed
      latency = *it;
    }
    pool.push_back(Candidate{&node, regionOfNode(node), latency});
  }
  if (pool.empty()) return std::nullopt;

  const QStringList& preferred = preferredRegions();
  auto ofRegion = [&pool](const QString& region) {
    std::vector<const Candidate*> result;
    for (const Candidate& c : pool) {
      if (c.region == region) result.push_back(&c);
    }
    return result;
  };
  // Regions are tried in preference order, so a measured JP node wins over a faster measured US
  // node.
  for (const QString& region : preferred) {
    if (const Candidate* best = fastest(ofRegion(region))) {
      return selectionOf(*best, AutoSelectionReason::preferredFastest);
    }
  }
  // This stage is reached only when no preferred node is measured. It takes the first unmeasured
  // node by region order, then by list order.
  for (const QString& region : preferred) {
    for (const Candidate* c : ofRegion(region)) {
      if (!c->latency) return selectionOf(*c, AutoSelectionReason::preferredUntested);
    }
  }
  std::vector<const Candidate*> others;
  for (const Candidate& c : pool) {
    // A node with no detected region counts as outside the preferred regions.
    if (!c.region || !preferred.contains(*c.region)) others.push_back(&c);
  }
  if (others.empty()) return std::nullopt;
  if (const Candidate* best = fastest(others)) return selectionOf(*best, AutoSelectionReason::fallbackFastest);
  return selectionOf(*others.front(), AutoSelectionReason::fallbackUntested);
}

std::optional<QString> DefaultNodeSelector::launchChoose(const QList<NodeEntry>& candidates,
                                                         const NodeLatencies& latencies) const {
  const auto decision = decide(candidates, latencies);
  // An untested pick does not qualify at launch, so it gives none.
  if (!decision || !decision->latencyMs) return std::nullopt;
  return decision->tag;
}

}  // namespace movaro
