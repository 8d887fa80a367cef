#pragma once

#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>

#include "core/contracts/node_selector.h"
#include "core/model/subscription.h"

namespace movaro {

class DiagnosticLog;

enum class GroupAutoSelectOutcome { noSource, noCandidates, userChangedSelection, allUnreachable, switchRejected, applied };

QString toName(GroupAutoSelectOutcome value);

struct GroupAutoSelectResult {
  GroupAutoSelectOutcome outcome = GroupAutoSelectOutcome::noSource;
  std::optional<QString> tag{};              // switchRejected and applied only
  std::optional<AutoSelection> selection{};  // switchRejected and applied only

  friend bool operator==(const GroupAutoSelectResult&, const GroupAutoSelectResult&) = default;
};

// What the group selection reaches of the repository, the latency and the connection service.
struct GroupAutoSelectPorts {
  std::function<SubscriptionsSnapshot()> snapshot;
  std::function<NodeLatencies()> latencies;
  std::function<QCoro::Task<>(QString subscriptionId)> runLatencyTest;
  std::function<QCoro::Task<bool>(QString tag, bool userInitiated)> selectNode;
  std::function<void(const QString& tag)> select;
};

// The automatic choice inside one subscription: measures when nothing of it was measured,
// decides, switches the running connection and stores the choice. A user's choice made during
// a wait wins.
class GroupAutoSelector {
 public:
  GroupAutoSelector(GroupAutoSelectPorts ports, const NodeSelector& selector, DiagnosticLog& log);

  // A port's failure propagates (and is not logged here).
  QCoro::Task<GroupAutoSelectResult> run(QString subscriptionId);

 private:
  GroupAutoSelectResult finish(GroupAutoSelectResult result);

  GroupAutoSelectPorts ports_;
  const NodeSelector& selector_;
  DiagnosticLog& log_;
};

}  // namespace movaro
