/*
 * Builds sample engine states for the screen tests from counts alone, with names and tags derived
 * from indices. It also has helpers that return a copy of a state with one field changed.
 */
#include "engine_state_builders.h"

#include <array>

namespace movaro::test {

NodeView nodeView(const QString& subscriptionId, int index, std::optional<int> latencyMs) {
  // The index modulo 5 picks the region: index 4 gets null and so no flag, and index 6 gets "jp".
  static const std::array<const char*, 5> kRegions{"hk", "jp", "sg", "us", nullptr};
  NodeView node;
  // Subscription "s1" with node index 2 gives the tag "s1-2".
  node.tag = QStringLiteral("%1-%2").arg(subscriptionId).arg(index);
  node.name = QStringLiteral("Server %1").arg(index);
  if (const char* region = kRegions[static_cast<std::size_t>(index) % kRegions.size()]) {
    node.flag = QString::fromLatin1(region);
  }
  node.latencyMs = latencyMs;
  return node;
}

SubscriptionView subscriptionView(int index, int nodes) {
  SubscriptionView view;
  view.id = QStringLiteral("s%1").arg(index);
  view.name = QStringLiteral("Subscription %1").arg(index);
  view.url = QStringLiteral("https://sub.example/%1").arg(index);
  for (int i = 0; i < nodes; ++i) view.nodes.append(nodeView(view.id, i));
  return view;
}

EngineState engineStateOf(int subscriptions, int nodesEach) {
  EngineState state;
  for (int i = 0; i < subscriptions; ++i) state.subscriptions.append(subscriptionView(i, nodesEach));
  // Nothing is selected when there are no subscriptions or no nodes, because first() needs an
  // element.
  if (subscriptions > 0 && nodesEach > 0) state.selectedTag = state.subscriptions.first().nodes.first().tag;
  return state;
}

EngineState withPhase(EngineState state, DisplayPhase phase, std::optional<QString> failure) {
  state.phase = phase;
  // The failure text is kept only in the failed phase; any other phase clears it, even if a text
  // was passed.
  state.failureText = phase == DisplayPhase::failed ? failure : std::nullopt;
  return state;
}

EngineState withSelected(EngineState state, std::optional<QString> tag) {
  state.selectedTag = std::move(tag);
  return state;
}

EngineState withLatency(EngineState state, const QString& tag, std::optional<int> latencyMs) {
  for (auto& sub : state.subscriptions) {
    for (auto& node : sub.nodes) {
      // Every node with that tag is changed, across all subscriptions.
      if (node.tag == tag) node.latencyMs = latencyMs;
    }
  }
  return state;
}

}  // namespace movaro::test
