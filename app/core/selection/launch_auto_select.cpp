/*
 * Runs the one-time selection at start. It is gated by three preferences, by a group that has
 * connectable nodes and by at least two connectable nodes overall. It refreshes from the system,
 * calibrates and runs a latency round. After each wait it checks that the connection is off and
 * not busy and that no latency round is running, and after the round that the user's selection is
 * unchanged. It then stores the selector's measured choice among the group's nodes that are still
 * in the merged list. Every exit is logged by finish, and the result carries nothing.
 */
#include "core/selection/launch_auto_select.h"

#include <array>

#include "core/diag/diagnostic_log.h"
#include "core/model/enum_names.h"

namespace movaro {

namespace {

// The names are listed in the order of LaunchAutoSelectOutcome.
constexpr std::array<const char*, 11> kOutcomes = {
    "skippedAutoConnect", "skippedAutomaticOff",         "skippedPreferenceOff", "skippedNoGroup",
    "skippedTooFewNodes", "skippedBusy",                 "skippedBusyAfterCalibration",
    "notApplied",         "noEvidence",                  "unchanged",            "applied"};

}  // namespace

QString toName(LaunchAutoSelectOutcome value) { return enum_names::nameOf(kOutcomes, value); }

LaunchAutoSelector::LaunchAutoSelector(LaunchAutoSelectPorts ports, const NodeSelector& selector, DiagnosticLog& log)
    : ports_(std::move(ports)), selector_(selector), log_(log) {}

bool LaunchAutoSelector::idle() const {
  const ConnectionSnapshot connection = ports_.connection();
  return connection.phase == ConnectionLayerPhase::off && !connection.busy;
}

QCoro::Task<LaunchAutoSelectResult> LaunchAutoSelector::run() {
  using Outcome = LaunchAutoSelectOutcome;
  if (ports_.autoConnect()) co_return finish(Outcome::skippedAutoConnect);
  if (!ports_.automaticSelection()) co_return finish(Outcome::skippedAutomaticOff);
  if (!ports_.autoSelectFastestOnLaunch()) co_return finish(Outcome::skippedPreferenceOff);

  const SubscriptionsSnapshot first = ports_.snapshot();
  std::optional<SubscriptionSource> groupSource;
  // The group is the subscription of the current selection. It is the first subscription when
  // nothing is selected or when no source is found for the selected tag.
  if (first.selectedTag) groupSource = first.sourceOfTag(*first.selectedTag);
  if (!groupSource && !first.sources.isEmpty()) groupSource = first.sources.first();
  const QList<NodeEntry> group = groupSource ? groupSource->connectable() : QList<NodeEntry>();
  if (group.isEmpty()) co_return finish(Outcome::skippedNoGroup);
  // The count is taken over the merged list of all subscriptions, not over the group.
  if (first.merged.connectable().size() < 2) co_return finish(Outcome::skippedTooFewNodes);

  co_await ports_.refreshFromSystem();
  if (!idle() || ports_.latencyBusy()) co_return finish(Outcome::skippedBusy);
  // The tag is remembered only after the first busy check, so a change during calibration or the
  // latency round is detected.
  const std::optional<QString> remembered = ports_.snapshot().selectedTag;
  co_await ports_.calibrate();
  if (!idle() || ports_.latencyBusy()) co_return finish(Outcome::skippedBusyAfterCalibration);
  co_await ports_.runLatencyRound();

  const SubscriptionsSnapshot now = ports_.snapshot();
  if (!idle() || now.selectedTag != remembered) co_return finish(Outcome::notApplied);
  QList<NodeEntry> candidates;
  // Nodes that left the merged list during the waits are not offered to the selector.
  for (const NodeEntry& node : group) {
    if (now.merged.containsTag(node.tag)) candidates.append(node);
  }
  const auto chosen = selector_.launchChoose(candidates, ports_.latencies());
  if (!chosen) co_return finish(Outcome::noEvidence);
  // When the choice is already selected, the run logs unchanged and select is not called.
  if (chosen == now.selectedTag) co_return finish(Outcome::unchanged, *chosen);
  ports_.select(*chosen);
  co_return finish(Outcome::applied, *chosen);
}

LaunchAutoSelectResult LaunchAutoSelector::finish(LaunchAutoSelectOutcome outcome, const QString& tag) {
  QString line = QStringLiteral("启动自动选线：") + toName(outcome);
  if (outcome == LaunchAutoSelectOutcome::unchanged || outcome == LaunchAutoSelectOutcome::applied) {
    line += u' ' + tag;
  }
  log_.info(QStringLiteral("launch-select"), line);
  return {};
}

}  // namespace movaro
