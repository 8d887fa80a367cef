#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "core/async/liveness.h"
#include "core/async/cancel_token.h"
#include "core/async/shared_future.h"
#include "core/async/sync_broadcast.h"
#include "core/async/timer.h"
#include "core/contracts/subscription_repository.h"
#include "core/model/persisted_state.h"
#include "core/selection/auto_node_selector.h"
#include "core/subscription/subscription_fetcher.h"
#include "core/subscription/subscription_parser.h"

namespace movaro {

class DiagnosticLog;
class Scheduler;
class StateStore;

// Keeps the subscriptions in the user's order, merges the nodes of every complete one (nodes
// that line up with their engine outbounds) into one catalogue, holds the selected node, and
// saves sources and selection through the state store. Saves wait until the stored state has
// been installed, and changes made before the store runs a save share that one write.
// Refreshes climb a ladder of two user agents; a newer refresh, an address edit or a removal
// supersedes a running one, and destroying the repository cancels them all.
class DefaultSubscriptionRepository final : public SubscriptionRepository {
 public:
  // How long a failed save waits before it is tried again without a new change.
  static constexpr std::chrono::seconds kSaveRetry{30};

  DefaultSubscriptionRepository(StateStore& store, SubscriptionFetcher& fetcher, SubscriptionParser& parser,
                                DiagnosticLog& log, Scheduler& scheduler);
  ~DefaultSubscriptionRepository() override;
  DefaultSubscriptionRepository(const DefaultSubscriptionRepository&) = delete;
  DefaultSubscriptionRepository& operator=(const DefaultSubscriptionRepository&) = delete;

  QCoro::Task<SubscriptionLoadReport> load() override;
  QString add(const QString& name, const QString& url) override;
  SubscriptionEditOutcome edit(const QString& id, const QString& name, const QString& url) override;
  QCoro::Task<> remove(QString id) override;
  QCoro::Task<bool> refresh(QString id) override;
  void select(const std::optional<QString>& tag) override;
  void setFrequency(const QString& id, int hours) override;
  void setAutoUpdate(const QString& id, bool on) override;
  QCoro::Task<> saveAgain() override;
  UnsavedSubscriptionData unsavedData() const override;

  SubscriptionsSnapshot snapshot() const override { return snapshot_; }
  [[nodiscard]] Registration changes(std::function<void(const SubscriptionsSnapshot&)> listener) override;

  // The node outbounds in an outbounds text; none when it is not a JSON array of objects.
  static std::optional<int> catalogCount(const QString& outboundsJson);
  // The elements of several JSON array texts in one array; one text comes back unchanged.
  static std::optional<QString> mergeOutboundArrays(const QStringList& texts);

 private:
  enum class LoadPhase { notStarted, loading, loaded, failed };

  struct CatalogCount {
    std::optional<int> count;
    QString json;
  };

  struct PersistTicket {
    std::optional<SharedFuture<void>> done;
    // What the repository held when it went away before the store took the data (sources, pick),
    // with what was read back since.
    std::optional<PersistedState> left;
    Registration readBackSince;
  };

  struct Fetched {
    FetchedSubscription fetched;
    ParsedSubscription parsed;
  };

  // One refresh run; its number is never used again.
  struct Run {
    QString id;
    int position = 0;
    QString url;
    std::uint64_t number = 0;
    CancelToken token;
    Liveness::Watch alive;
  };

  QCoro::Task<SubscriptionLoadReport> runLoad();
  // Takes up the sources and the pick of a file set aside for a refused key and read back during
  // the run: the ones held now stay, the earlier ones join them.
  void takeEarlier(const PersistedState& earlier);
  QCoro::Task<bool> waitForLoad(Liveness::Watch alive);
  bool loadFinished() const { return loadPhase_ == LoadPhase::loaded || loadPhase_ == LoadPhase::failed; }

  void commit();
  // Commits and saves; a listener's failure still reaches the caller, after the save was asked for.
  SharedFuture<void> commitAndSave();
  SharedFuture<void> persist();
  QCoro::Task<> finishSave(QCoro::Task<PersistedState> update, std::shared_ptr<PersistTicket> ticket,
                           Liveness::Watch alive);
  void logFailedSave(const QString& typeName, const QString& detail = {});
  void noteSaveFailure(const StorageFailure& failure);
  void commitQuietly();

  bool isComplete(const SubscriptionSource& source);
  void recompose();
  static QList<NodeEntry> retag(const QList<NodeEntry>& nodes, const QSet<QString>& reserved);
  static QList<SubscriptionSource> withUniqueIds(QList<SubscriptionSource> sources);
  std::optional<QString> fallbackSelection() const;
  std::optional<QString> initialSelection(const SubscriptionSource& source) const;
  qsizetype indexOf(const QString& id) const;
  void forgetRun(const QString& id);

  bool isCurrent(const Run& run) const;
  bool stillCurrent(const Run& run) const;
  void checkCancelled(const Run& run) const;
  QCoro::Task<bool> runRefresh(Run run);
  QCoro::Task<std::optional<Fetched>> fetchAndParse(Run run);
  void apply(const Run& run, const ParsedSubscription& parsed, const FetchedSubscription& fetched,
             std::optional<int> count);
  void endRun(const Run& run);
  static int connectableCount(const ParsedSubscription& parsed);

  void info(const QString& message) const;
  void warn(const QString& message) const;
  void error(const QString& message) const;

  StateStore& store_;
  SubscriptionFetcher& fetcher_;
  SubscriptionParser& parser_;
  DiagnosticLog& log_;
  Scheduler& scheduler_;
  DefaultNodeSelector selector_;

  QList<SubscriptionSource> sources_;
  MergedNodes merged_;
  std::optional<QString> selectedTag_;
  // The selection was chosen (read, or picked through select()), not filled in for lack of one.
  bool selectionChosen_ = false;
  QSet<QString> refreshingIds_;
  QHash<QString, QString> errors_;
  // The error a source showed before its running refresh, hidden while it runs and passed on
  // to a run that supersedes it.
  QHash<QString, QString> hiddenErrors_;
  QHash<QString, std::uint64_t> generations_;
  std::uint64_t lastRunNumber_ = 0;
  QHash<QString, CancelToken> tokens_;
  QHash<QString, CatalogCount> catalogCounts_;
  std::shared_ptr<PersistTicket> persistTicket_;
  std::optional<StorageFailure> saveFailure_;
  Timer saveRetry_;
  // What the state file holds, as read or last written.
  QList<SubscriptionSource> savedSources_;
  std::optional<QString> savedSelection_;

  LoadPhase loadPhase_ = LoadPhase::notStarted;
  bool persistAfterLoad_ = false;
  std::optional<SharedFuture<SubscriptionLoadReport>> loadRun_;
  Completer<void> loadEnded_;

  bool emitting_ = false;
  bool emitAgain_ = false;
  SubscriptionsSnapshot snapshot_;
  SyncBroadcast<SubscriptionsSnapshot> changes_;
  Registration earlierStates_;
  // Shared with every coroutine of the repository: false once it is destroyed.
  Liveness alive_;
};

}  // namespace movaro
