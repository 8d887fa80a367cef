#pragma once

#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>

#include "core/async/registration.h"
#include "core/model/subscription.h"

namespace movaro {

// What the first load found.
struct SubscriptionLoadReport {
  // The state file could not be decrypted or decoded and was set aside: the list started empty.
  bool unreadable = false;

  friend bool operator==(const SubscriptionLoadReport&, const SubscriptionLoadReport&) = default;
};

struct SubscriptionEditOutcome {
  // The edit replaced the address: earlier latencies no longer apply and the source needs a refresh.
  bool urlChanged = false;

  friend bool operator==(const SubscriptionEditOutcome&, const SubscriptionEditOutcome&) = default;
};

// What the state file lacks of what is shown, after a failed save.
struct UnsavedSubscriptionData {
  bool subscriptions = false;
  bool selection = false;

  friend bool operator==(const UnsavedSubscriptionData&, const UnsavedSubscriptionData&) = default;
};

// The one owner of the subscriptions, of the merged catalogue and of the selected node.
// Every change is published as a whole snapshot, synchronously, inside the call that made it.
class SubscriptionRepository {
 public:
  virtual ~SubscriptionRepository() = default;

  // Called once, at start.
  virtual QCoro::Task<SubscriptionLoadReport> load() = 0;
  // Gives the new source's id. Throws MovaroFailure (invalidSubscriptionUrl, duplicateSubscription).
  virtual QString add(const QString& name, const QString& url) = 0;
  // Throws MovaroFailure (invalidSubscriptionUrl, subscriptionRemoved, duplicateSubscription).
  virtual SubscriptionEditOutcome edit(const QString& id, const QString& name, const QString& url) = 0;
  // Completes when the resulting save has finished; a failed save is only logged.
  virtual QCoro::Task<> remove(QString id) = 0;
  // True when new nodes were applied; failures end as false, never as exceptions.
  virtual QCoro::Task<bool> refresh(QString id) = 0;
  virtual void select(const std::optional<QString>& tag) = 0;
  // Accepts 6, 12, 24 and 48 hours; anything else is ignored.
  virtual void setFrequency(const QString& id, int hours) = 0;
  virtual void setAutoUpdate(const QString& id, bool on) = 0;

  // After a failed save, saves once more and completes when that save has ended; at once while
  // the last save succeeded. Failures end in the snapshot's `unsaved`, never as exceptions.
  virtual QCoro::Task<> saveAgain() = 0;
  // While the last save failed: whether the sources and the selection differ from the saved ones.
  virtual UnsavedSubscriptionData unsavedData() const = 0;

  virtual SubscriptionsSnapshot snapshot() const = 0;
  // No replay: a new listener reads snapshot() first.
  [[nodiscard]] virtual Registration changes(std::function<void(const SubscriptionsSnapshot&)> listener) = 0;
};

}  // namespace movaro
