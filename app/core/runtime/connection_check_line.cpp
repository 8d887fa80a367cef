// The connection check's current-node slot.
#include <utility>

#include "core/async/shared_future.h"
#include "core/contracts/unsupported_operation_error.h"
#include "core/runtime/connection_check_run.h"

namespace movaro::connection_check_detail {

using std::chrono::seconds;

// --- current node
QCoro::Task<> CheckRun::currentLine([[maybe_unused]] std::shared_ptr<CheckRun> keep) {
  // Measuring is skipped when there is no target tag, the target is not among the nodes, or a
  // connect or disconnect is under way; lineRow then picks line.none, line.gone or line.busy from
  // those same facts.
  const CheckLineFacts& facts = context_.lineFacts;
  CheckRow row;
  if (!facts.tag || !facts.targetConnectable() || phase_ == CheckPhase::connecting ||
      phase_ == CheckPhase::disconnecting) {
    row = Rules::lineRow(facts, false, phase_, {});
  } else {
    try {
      // The budget covers all of measureLine, including the local-network wait, clock calibration
      // and probes: 35 s when connected and 40 s otherwise.
      row = co_await bound(phase_ == CheckPhase::connected ? seconds(35) : seconds(40), measureLine(keep));
    } catch (const TimeoutError&) {
      note(QStringLiteral("line: budget reached"));
      // On timeout the target counts as measured with no result, so lineRow finds one measured tag
      // and no latency and picks line.down.
      row = Rules::lineRow(facts, false, phase_, {.measurement = LineResults{{}, {*facts.tag}}});
    }
    // A stopped run settles nothing; the row computed so far is dropped.
    if (stopped()) co_return;
    // Only the two down codes set escalationWanted_; line.downAltOk and line.testFailed do not.
    if (row.code == QStringLiteral("line.allDown") || row.code == QStringLiteral("line.down")) escalationWanted_ = true;
  }
  settle(CheckSlot::currentNode, row);
}

// Measures through the tunnel when connected; otherwise it waits for the local-network check and
// clock calibration, then probes candidate nodes before the start. The result always goes through
// lineRow, which also attaches clock advice.
QCoro::Task<CheckRow> CheckRun::measureLine([[maybe_unused]] std::shared_ptr<CheckRun> keep) {
  const CheckLineFacts& facts = context_.lineFacts;
  const QString tag = *facts.tag;
  LineMeasurement measurement = LineTestFailed{};
  bool localPassed = true;
  if (phase_ == CheckPhase::connected) {
    measurement = co_await measureConnected(keep, tag);
  } else {
    // The calibration runs while the local network is checked.
    const SharedFuture<void> calibration = SharedFuture<void>::fromTask(calibrate(keep));
    const LocalOutcome local = co_await awaitLocal();
    const bool localFailed = local.row.state == CheckRowState::failed;
    // A failed local network gives line.skipNet, because the phase here is never connected; if
    // stopped, the caller discards whatever is returned.
    if (localFailed || stopped()) co_return Rules::lineRow(facts, localFailed, phase_, {});
    // No extra budget is needed here because calibrate already bounds itself to 9 s and swallows
    // every failure except RunStopped.
    co_await bound(std::nullopt, calibration.get());
    // The current report row is returned only to satisfy the return type; currentLine checks
    // stopped() and drops it.
    if (stopped()) co_return report_->currentNode;
    measurement = co_await measureCandidates(keep, facts);
    localPassed = local.row.state == CheckRowState::passed;
  }
  if (stopped()) co_return report_->currentNode;

  std::optional<bool> timeSensitive;
  const auto* results = std::get_if<LineResults>(&measurement);
  // Time sensitivity is looked up only when the measurement succeeded but the target has no
  // positive latency. For LineTestFailed it stays unknown, and withClock then adds no time note.
  if (results && results->results.value(tag, 0) <= 0) timeSensitive = co_await lookUpTimeSensitive(keep, tag);

  // The reading comes from the calibrator, so it can be a result from an earlier run in the same
  // process even if this calibration failed.
  const std::optional<ClockReading> reading = s_.calibrator.lastReading();
  if (!reading) {
    note(QStringLiteral("clock: not measured in this process"));
  } else {
    note(QStringLiteral("clock: ") + toName(reading->source) + QStringLiteral(" offset=") +
         QString::number(reading->offsetMs) + QStringLiteral("ms") +
         (reading->certificateDateSeen ? QStringLiteral(" certDate") : QString()));
  }
  co_return Rules::lineRow(facts, false, phase_,
                           {.certificateDateSeen = certificateDateSeen_,
                            .clock = reading,
                            .localNetworkPassed = localPassed,
                            .measurement = measurement,
                            .targetTimeSensitive = timeSensitive});
}

// Calibration failures other than a stop are only noted, so a slow or failing clock source never
// fails the line measurement.
QCoro::Task<> CheckRun::calibrate([[maybe_unused]] std::shared_ptr<CheckRun> keep) {
  try {
    co_await bound(seconds(9), s_.calibrator.ensureCalibrated());
  } catch (const RunStopped&) {
    throw;
  } catch (...) {
    note(QStringLiteral("clock: calibration did not finish (") + describeException(std::current_exception()) + u')');
  }
}

QCoro::Task<LineMeasurement> CheckRun::measureCandidates([[maybe_unused]] std::shared_ptr<CheckRun> keep, CheckLineFacts facts) {
  // Without pre-connect URL test support, the result is LineTestFailed, which lineRow reports as
  // line.testFailed.
  if (!caps_.supportsPreconnectUrlTest) co_return LineTestFailed{};
  const QStringList candidates = Rules::pickCandidates(facts);
  QHash<QString, int> results;
  try {
    results = co_await bound(std::nullopt, s_.latency.probe(candidates, runToken_, seconds(30)));
  } catch (const RunStopped&) {
    throw;
  } catch (...) {
    note(QStringLiteral("candidate probe failed: ") + describeException(std::current_exception()));
    co_return LineTestFailed{};
  }
  QStringList entries;
  LineResults measured;
  // measured lists every candidate, including those with no result. lineRow uses its size to
  // choose line.allDown (two or more) over line.down.
  measured.measured = candidates;
  for (const QString& tag : candidates) {
    const auto it = results.constFind(tag);
    // Candidates without a result are logged as "-" and left out of results, so lineRow treats
    // them as down.
    entries.append(tag + u':' + (it == results.constEnd() ? QStringLiteral("-") : QString::number(*it)));
    if (it != results.constEnd()) measured.results.insert(tag, *it);
  }
  note(QStringLiteral("candidates=") + QString::number(candidates.size()) + u' ' + entries.join(u' '));
  co_return measured;
}

// Fire-and-forget: any exception from starting the cancel is swallowed, so a timeout path never
// throws from here.
void CheckRun::cancelConnectedTest() {
  try {
    detach(s_.platform.cancelConnectedUrlTest(), ignoreFailure);
  } catch (...) {
  }
}

// Prefers the single-node test. It falls back to the all-nodes test only when the platform throws
// UnsupportedOperationError; any other failure returns LineTestFailed.
QCoro::Task<LineMeasurement> CheckRun::measureConnected([[maybe_unused]] std::shared_ptr<CheckRun> keep, QString tag) {
  if (!caps_.supportsConnectedUrlTest) co_return LineTestFailed{};
  if (caps_.supportsConnectedSingleUrlTest) {
    connectedTestInFlight_ = true;
    bool unsupported = false;
    std::optional<int> value;
    try {
      try {
        // On timeout the platform test is cancelled and value stays empty, giving a measured
        // target with no latency.
        value = co_await bound(seconds(30), s_.platform.connectedUrlTestOne(tag));
      } catch (const TimeoutError&) {
        cancelConnectedTest();
      }
    } catch (const RunStopped&) {
      throw;
    } catch (const UnsupportedOperationError&) {
      // Unsupported skips the early return below, so control falls through to the all-nodes test.
      unsupported = true;
    } catch (...) {
      note(QStringLiteral("connected single failed: ") + describeException(std::current_exception()));
      connectedTestInFlight_ = false;
      co_return LineTestFailed{};
    }
    if (!unsupported) {
      note(QStringLiteral("connected single: ") + (value ? QString::number(*value) : QStringLiteral("-")));
      connectedTestInFlight_ = false;
      // Only the target is in measured, so a missing value leads lineRow to line.down, never
      // line.allDown.
      LineResults single{{}, {tag}};
      if (value) single.results.insert(tag, *value);
      co_return single;
    }
  }
  connectedTestInFlight_ = true;
  QHash<QString, int> all;
  try {
    try {
      // A timeout leaves all empty after cancelling, so every node reads as down.
      all = co_await bound(seconds(35), s_.platform.connectedUrlTestAll());
    } catch (const TimeoutError&) {
      cancelConnectedTest();
    }
  } catch (const RunStopped&) {
    throw;
  } catch (...) {
    note(QStringLiteral("connected all failed: ") + describeException(std::current_exception()));
    connectedTestInFlight_ = false;
    co_return LineTestFailed{};
  }
  note(QStringLiteral("connected all: ") + QString::number(all.size()) + QStringLiteral(" results"));
  connectedTestInFlight_ = false;
  LineResults measured;
  for (auto it = all.constBegin(); it != all.constEnd(); ++it) measured.results.insert(it.key(), it.value());
  // measured is every known node, not just those that answered, so silent nodes count toward the
  // line.allDown count.
  for (const CheckNode& node : context_.lineFacts.nodes) measured.measured.append(node.tag);
  co_return measured;
}

// Any failure other than a stop, including the 3 s timeout, yields unknown. withClock adds time
// advice only for a definite true.
QCoro::Task<std::optional<bool>> CheckRun::lookUpTimeSensitive([[maybe_unused]] std::shared_ptr<CheckRun> keep, QString tag) {
  try {
    co_return co_await bound(seconds(3), context_.timeSensitive(tag));
  } catch (const RunStopped&) {
    throw;
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace movaro::connection_check_detail
