#pragma once

#include <optional>

#include <QString>

#include "core/engine/engine_state.h"

namespace movaro::test {

// Node tags are "<subscription id>-<index>", names "Server <index>" with the region codes
// cycling through hk, jp, sg, us and none (the globe).
NodeView nodeView(const QString& subscriptionId, int index, std::optional<int> latencyMs = std::nullopt);
// Id "s<index>", name "Subscription <index>", URL "https://sub.example/<index>".
SubscriptionView subscriptionView(int index, int nodes);
// `subscriptions` × `nodesEach`, the first node of the first subscription selected when there is one.
EngineState engineStateOf(int subscriptions, int nodesEach);

// A copy with one field changed, for short test tables.
EngineState withPhase(EngineState state, DisplayPhase phase, std::optional<QString> failure = std::nullopt);
EngineState withSelected(EngineState state, std::optional<QString> tag);
EngineState withLatency(EngineState state, const QString& tag, std::optional<int> latencyMs);

}  // namespace movaro::test
