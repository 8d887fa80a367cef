/*
 * Builds the EngineState and the tray model from the engine's snapshots on every emit. Per-source
 * views come from a memo keyed by the node list's data pointer, which holds the parsed node text
 * and the flagged connectable nodes. Latencies, refresh state and errors are laid over the memo on
 * each emit. compose keeps only the memos used in that pass, and failure text prefers a plan-over
 * sentence to the raw connection failure.
 */
#include "core/engine/state_composer.h"

#include "core/model/node_text_info_parser.h"
#include "core/runtime/local_calendar.h"
#include "core/subscription/subscription_rules.h"

namespace movaro {

EngineStateComposer::EngineStateComposer(const LocalCalendar& calendar) : calendar_(calendar) {}

NodeFlag EngineStateComposer::flagOf(const QString& displayName) {
  // Flags are cached by display name for the composer's lifetime; this cache only grows.
  if (auto found = flags_.constFind(displayName); found != flags_.cend()) return *found;
  NodeFlag flag = regions_.flagOf(displayName);
  // Thousands of nodes name a few dozen regions: one text per region code.
  if (flag.code) flag.code = *codes_.insert(*flag.code);
  flags_.insert(displayName, flag);
  return flag;
}

const EngineStateComposer::NodeTextMemo& EngineStateComposer::nodeTextOf(const QList<NodeEntry>& nodes) {
  // Keyed by the list's data pointer, so implicitly shared copies of one list hit the same memo; a
  // different list needs a rebuild.
  const void* key = nodes.constData();
  auto found = nodeText_.constFind(key);
  // The memo's own copy of the list must still have this storage for the entry to be reused.
  if (found == nodeText_.cend() || found->nodes.constData() != key) {
    NodeTextMemo memo{nodes, std::nullopt, {}};
    QStringList names;
    names.reserve(nodes.size());
    for (const NodeEntry& node : nodes) {
      names.append(node.displayName);
      // Informational entries feed the text parser but get no view, so they are never shown as
      // nodes.
      if (node.informational()) continue;
      const NodeFlag flag = flagOf(node.displayName);
      memo.views.append(NodeView{node.tag, flag.name, flag.code, std::nullopt});
    }
    memo.info = NodeTextInfoParser::parse(names);
    found = nodeText_.insert(key, std::move(memo));
  }
  // Copying the memo into the in-use table marks this list as live for the current compose.
  return *nodeTextInUse_.insert(key, *found);
}

SubscriptionView EngineStateComposer::viewOf(const SubscriptionSource& source, const ComposeInput& input) {
  const NodeTextMemo& memo = nodeTextOf(source.nodes);
  const SubscriptionMetadata metadata =
      EngineRules::metadata(memo.info, source.statusInfo, source.userInfo, calendar_);
  SubscriptionView view;
  view.id = source.id;
  view.name = SubscriptionSourceRules::displayName(source);
  view.url = source.url;
  view.nodes = memo.views;
  const QHash<QString, int>& latencies = input.latency.results();
  // The views are copies of the memo's, so latencies written here never reach the cache.
  if (!latencies.isEmpty()) {
    for (NodeView& node : view.nodes) {
      if (auto ms = latencies.constFind(node.tag); ms != latencies.cend()) node.latencyMs = *ms;
    }
  }
  view.totalGb = metadata.totalGb;
  view.usedGb = metadata.usedGb;
  view.remainingGb = metadata.remainingGb;
  view.expiresAt = metadata.expiresAt;
  view.expiresNever = metadata.expiresNever;
  view.autoUpdate = source.autoUpdate;
  view.frequencyHours = source.frequencyHours;
  view.lastRefreshedAt = source.lastRefreshedAt;
  view.updating = input.repository.refreshingIds.contains(source.id);
  view.testing = input.latency.round().showsTesting(source.id);
  if (auto error = input.repository.errors.constFind(source.id); error != input.repository.errors.cend()) {
    view.error = messages_.error(*error);
  }
  return view;
}

EngineState EngineStateComposer::compose(const ComposeInput& input) {
  EngineState state;
  nodeTextInUse_.clear();
  for (const SubscriptionSource& source : input.repository.sources) {
    // Sources in `removing` are left out of the state even while they are still in the repository.
    if (input.removing.contains(source.id)) continue;
    state.subscriptions.append(viewOf(source, input));
  }
  // Lists no longer shown are let go, so the memo never outlives them by more than one emit.
  nodeText_.swap(nodeTextInUse_);
  nodeTextInUse_.clear();

  if (const auto& selected = input.repository.selectedTag) {
    for (const SubscriptionView& view : state.subscriptions) {
      for (const NodeView& node : view.nodes) {
        // The selection is shown only if its tag is a connectable node of a shown source.
        if (node.tag == *selected) state.selectedTag = selected;
      }
    }
  }
  state.automaticSelection = input.preferences.automaticSelection;
  const std::optional<QString> failure =
      failureText(input.repository, input.connection, input.localFailure, input.now);
  state.phase = presentation_.displayPhase(input.connection.phase, failure);
  // Failure text is kept only when the phase shows failed, that is off with text; a note while
  // connecting is not shown.
  if (state.phase == DisplayPhase::failed) state.failureText = failure;
  if (input.connection.phase == ConnectionLayerPhase::on) state.connectedSince = input.connection.connectedSince;
  state.preferences = input.preferences;
  // The routing mode comes from the connection and overrides the stored preference.
  state.preferences.routingMode = input.connection.routingMode;
  state.rules = input.rules;
  state.notificationsBlocked = input.notificationsBlocked;
  return state;
}

std::optional<QString> EngineStateComposer::planMessage(const SubscriptionsSnapshot& repository, Instant now) const {
  // The node a connection would use is checked first, then the selected tag.
  std::optional<QString> tag = repository.connectionTarget();
  if (!tag) tag = repository.selectedTag;
  if (!tag) return std::nullopt;
  const std::optional<SubscriptionSource> source = repository.sourceOfTag(*tag);
  if (!source) return std::nullopt;
  return presentation_.planFailureMessage(source->userInfo, SubscriptionSourceRules::sourceUserInfoIsFresh(*source, now),
                                          now);
}

std::optional<QString> EngineStateComposer::failureText(const SubscriptionsSnapshot& repository,
                                                        const ConnectionSnapshot& connection,
                                                        const std::optional<QString>& localFailure,
                                                        Instant now) const {
  // A connection failure is replaced by the plan sentence when the plan is known to be over.
  if (connection.failure) {
    if (std::optional<QString> plan = planMessage(repository, now)) return plan;
    return messages_.describe(*connection.failure);
  }
  std::optional<QString> raw;
  // An empty note falls back to the local failure.
  if (connection.note && !connection.note->isEmpty()) {
    raw = connection.note;
  } else {
    raw = localFailure;
  }
  if (!raw) return std::nullopt;
  return messages_.error(*raw);
}

std::optional<QString> EngineStateComposer::displayNameOf(const SubscriptionsSnapshot& repository,
                                                          const QString& tag) {
  for (const NodeEntry& entry : repository.merged.entries) {
    if (entry.tag == tag) return flagOf(entry.displayName).name;
  }
  return std::nullopt;
}

TrayModel EngineStateComposer::trayModel(const EngineState& state, const SubscriptionsSnapshot& repository,
                                         ConnectionLayerPhase phase) {
  const std::optional<QString> target = repository.connectionTarget();
  // The tray names the shown selection, or else the connection target.
  const std::optional<QString> tag = state.selectedTag ? state.selectedTag : target;
  TrayModel model;
  switch (phase) {
    case ConnectionLayerPhase::off:
      model.connStatus = TrayConnStatus::stopped;
      break;
    case ConnectionLayerPhase::connecting:
      model.connStatus = TrayConnStatus::starting;
      break;
    case ConnectionLayerPhase::on:
      model.connStatus = TrayConnStatus::running;
      break;
    case ConnectionLayerPhase::disconnecting:
      model.connStatus = TrayConnStatus::stopping;
      break;
  }
  model.canConnect = target.has_value();
  // Empty when there is no tag, or when the tag is missing from the merged entries.
  model.node = tag ? displayNameOf(repository, *tag).value_or(QString()) : QString();
  return model;
}

}  // namespace movaro
