#pragma once

#include <optional>

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include "core/model/subscription.h"

namespace movaro {

class DiagnosticLog;
class StateStore;

// The one-time refetch of every auto-updating subscription after a state file of an older fetch
// revision was loaded; done, it stores the current revision.
class MetadataBackfill {
 public:
  MetadataBackfill(StateStore& store, DiagnosticLog& log);

  // At start, with the loaded revision and sources; finishes at once when nothing needs it.
  QCoro::Task<> begin(int revision, const QList<SubscriptionSource>& sources);
  bool active() const { return pending_.has_value(); }
  bool needs(const SubscriptionSource& source) const;
  // Counts a source as done once its refresh starts while online (a failed refresh still counts).
  void markDone(const QString& id) { done_.insert(id); }
  // Finishes when every pending source was refreshed, removed, or switched to manual update.
  QCoro::Task<> maybeFinish(const QList<SubscriptionSource>& current);
  QCoro::Task<> finish();

 private:
  StateStore& store_;
  DiagnosticLog& log_;
  std::optional<QSet<QString>> pending_;
  QSet<QString> done_;
};

}  // namespace movaro
