#pragma once

#include <functional>

#include <QCoro/QCoroTask>
#include <QString>

#include "core/contracts/node_selector.h"
#include "core/model/connection.h"
#include "core/model/subscription.h"

namespace movaro {

class DiagnosticLog;

enum class LaunchAutoSelectOutcome {
  skippedAutoConnect,
  skippedAutomaticOff,
  skippedPreferenceOff,
  skippedNoGroup,
  skippedTooFewNodes,
  skippedBusy,
  skippedBusyAfterCalibration,
  notApplied,
  noEvidence,
  unchanged,
  applied,
};

QString toName(LaunchAutoSelectOutcome value);

// The outcome is only logged.
struct LaunchAutoSelectResult {
  friend bool operator==(const LaunchAutoSelectResult&, const LaunchAutoSelectResult&) = default;
};

// What the launch selection reaches of the preferences, the repository, the connection and
// latency services and the clock calibrator.
struct LaunchAutoSelectPorts {
  std::function<bool()> automaticSelection;
  std::function<bool()> autoSelectFastestOnLaunch;
  std::function<bool()> autoConnect;
  std::function<SubscriptionsSnapshot()> snapshot;
  std::function<QCoro::Task<>()> refreshFromSystem;
  std::function<ConnectionSnapshot()> connection;
  std::function<bool()> latencyBusy;
  std::function<QCoro::Task<>()> calibrate;
  std::function<QCoro::Task<>()> runLatencyRound;
  std::function<NodeLatencies()> latencies;
  std::function<void(const QString& tag)> select;
};

// Once at start, while idle: measures every node and stores the fastest preferred node of the
// current group as the selection, without connecting. Gives up whenever the connection, a
// latency round or the user got there first.
class LaunchAutoSelector {
 public:
  LaunchAutoSelector(LaunchAutoSelectPorts ports, const NodeSelector& selector, DiagnosticLog& log);

  // A port's failure propagates (and is not logged here).
  QCoro::Task<LaunchAutoSelectResult> run();

 private:
  bool idle() const;
  LaunchAutoSelectResult finish(LaunchAutoSelectOutcome outcome, const QString& tag = {});

  LaunchAutoSelectPorts ports_;
  const NodeSelector& selector_;
  DiagnosticLog& log_;
};

}  // namespace movaro
