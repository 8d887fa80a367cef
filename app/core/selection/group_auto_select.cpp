/*
 * Runs the automatic node choice for one subscription through injected ports. It measures only
 * when none of the subscription's connectable nodes has a latency, then decides, switches and
 * stores. The selected tag is remembered before each wait and compared after it, so a choice the
 * user made in the meantime ends the run as userChangedSelection. Every exit goes through finish,
 * which logs one line with the outcome and any selection.
 */
#include "core/selection/group_auto_select.h"

#include <array>

#include "core/diag/diagnostic_log.h"
#include "core/model/enum_names.h"

namespace movaro {

namespace {
// The names are listed in the order of GroupAutoSelectOutcome.
constexpr std::array<const char*, 6> kOutcomes = {"noSource",       "noCandidates",   "userChangedSelection",
                                                  "allUnreachable", "switchRejected", "applied"};
}  // namespace

QString toName(GroupAutoSelectOutcome value) { return enum_names::nameOf(kOutcomes, value); }

GroupAutoSelector::GroupAutoSelector(GroupAutoSelectPorts ports, const NodeSelector& selector, DiagnosticLog& log)
    : ports_(std::move(ports)), selector_(selector), log_(log) {}

QCoro::Task<GroupAutoSelectResult> GroupAutoSelector::run(QString subscriptionId) {
  using Outcome = GroupAutoSelectOutcome;
  const auto source = ports_.snapshot().sourceById(subscriptionId);
  if (!source) co_return finish({Outcome::noSource});
  const QList<NodeEntry> candidates = source->connectable();
  if (candidates.isEmpty()) co_return finish({Outcome::noCandidates});
  const std::optional<QString> remembered = ports_.snapshot().selectedTag;

  const NodeLatencies before = ports_.latencies();
  bool measured = false;
  // Any one measured candidate, even one with a failed test, counts as measured and skips the
  // test.
  for (const NodeEntry& node : candidates) measured = measured || before.contains(node.tag);
  if (!measured) {
    co_await ports_.runLatencyTest(subscriptionId);
    if (ports_.snapshot().selectedTag != remembered) co_return finish({Outcome::userChangedSelection});
  }

  const auto selection = selector_.decide(candidates, ports_.latencies());
  if (!selection) co_return finish({Outcome::allUnreachable});
  // When the decided node is already selected, nothing is switched and the run still reports
  // applied.
  if (selection->tag != ports_.snapshot().selectedTag) {
    // The false argument marks the switch as not made by the user.
    const bool switched = co_await ports_.selectNode(selection->tag, false);
    if (!switched) co_return finish({Outcome::switchRejected, selection->tag, selection});
    // The user may have chosen while the switch ran; that choice must stand.
    if (ports_.snapshot().selectedTag != remembered) co_return finish({Outcome::userChangedSelection});
    // The choice is stored only after the running connection has accepted it.
    ports_.select(selection->tag);
  }
  co_return finish({Outcome::applied, selection->tag, selection});
}

GroupAutoSelectResult GroupAutoSelector::finish(GroupAutoSelectResult result) {
  QString line = QStringLiteral("分组自动选择：") + toName(result.outcome);
  if (const auto& s = result.selection) {
    line += u' ' + s->tag + QStringLiteral("（") + toName(s->reason);
    if (s->region) line += u' ' + *s->region;
    if (s->latencyMs) line += u' ' + QString::number(*s->latencyMs) + QStringLiteral("ms");
    line += QStringLiteral("）");
  }
  log_.info(QStringLiteral("auto-select"), line);
  return result;
}

}  // namespace movaro
