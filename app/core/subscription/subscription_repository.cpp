/*
 * Keeps the list of subscription sources, the merged node catalogue built from its complete
 * sources, and the selected node, and publishes a snapshot of them to listeners through commit.
 * Edits go through commitAndSave, which publishes and then saves through the StateStore. Saves
 * that have not yet taken their data share one PersistTicket; a failed save is recorded in the
 * snapshot and retried on a timer when the failure allows it. Saving waits for load to finish, and
 * a failed load blocks saving for the rest of the session. State read back from the store is
 * merged in by takeEarlier, using the same rule as at startup.
 */
#include "core/subscription/subscription_repository.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/scheduler.h"
#include "core/async/settle.h"
#include "core/diag/diagnostic_log.h"
#include "core/diag/exception_type_name.h"
#include "core/model/apple_text.h"
#include "core/model/failure.h"
#include "core/model/outbound_catalog.h"
#include "core/model/subscription_frequency.h"
#include "core/storage/earlier_state_merge.h"
#include "core/storage/random_id.h"
#include "core/storage/state_store.h"
#include "core/subscription/heavy_work.h"
#include "core/subscription/subscription_rules.h"
#include "core/subscription/subscription_url.h"

namespace movaro {

namespace {

const QString& logTag() {
  static const QString tag = QStringLiteral("subscription");
  return tag;
}

// An already finished future, returned when a save is deferred or refused so that callers still
// have something to await.
SharedFuture<void> completedFuture() {
  Completer<void> completer;
  completer.complete();
  return completer.future();
}

QString number(qsizetype n) { return QString::number(n); }

}  // namespace

DefaultSubscriptionRepository::DefaultSubscriptionRepository(StateStore& store, SubscriptionFetcher& fetcher,
                                                             SubscriptionParser& parser, DiagnosticLog& log,
                                                             Scheduler& scheduler)
    : store_(store), fetcher_(fetcher), parser_(parser), log_(log), scheduler_(scheduler) {
  // Listens for state read back from the store for as long as the repository holds the
  // earlierStates_ registration.
  earlierStates_ = store_.earlierStates([this](const EarlierStateNews& news) {
    if (news.readBack) takeEarlier(*news.readBack);
  });
}

// Ending the liveness first makes every coroutine and callback that watches it stop touching
// members. The read-back callback holds only a weak pointer, because the ticket owns that
// registration and a strong capture would keep the ticket alive through its own member.
DefaultSubscriptionRepository::~DefaultSubscriptionRepository() {
  alive_.end();
  // A save that has not taken its data yet still writes what the repository ended with, joined
  // by whatever is read back before it runs (nobody else keeps it in memory any more).
  if (persistTicket_) {
    PersistTicket& ticket = *persistTicket_;
    ticket.left = PersistedState{};
    ticket.left->subscriptions = sources_;
    ticket.left->selectedTag = selectedTag_;
    ticket.left->selectionFilledIn = selectedTag_ && !selectionChosen_;
    std::weak_ptr<PersistTicket> weak = persistTicket_;
    ticket.readBackSince = store_.earlierStates([weak](const EarlierStateNews& news) {
      const auto held = weak.lock();
      if (held && held->left && news.readBack) held->left = mergeEarlierState(*held->left, *news.readBack);
    });
  }
  // The map is taken out before cancelling, so callbacks run by cancel() cannot change the
  // container being iterated.
  const auto tokens = std::exchange(tokens_, {});
  for (const CancelToken& token : tokens) token.cancel();
}

void DefaultSubscriptionRepository::info(const QString& message) const { log_.info(logTag(), message); }
void DefaultSubscriptionRepository::warn(const QString& message) const { log_.warn(logTag(), message); }
void DefaultSubscriptionRepository::error(const QString& message) const { log_.error(logTag(), message); }

Registration DefaultSubscriptionRepository::changes(std::function<void(const SubscriptionsSnapshot&)> listener) {
  return changes_.listen(std::move(listener));
}

// ---- Publishing and saving -------------------------------------------------------------------

void DefaultSubscriptionRepository::commit() {
  // Re-entrant: a commit made while listeners run only sets emitAgain_, and the outer loop then
  // publishes the newest snapshot, so deliveries are never nested. If a listener throws, the flags
  // are reset so the next commit publishes again. alive is checked because a listener may destroy
  // the repository.
  snapshot_ = SubscriptionsSnapshot{sources_, merged_, selectedTag_, refreshingIds_, errors_, saveFailure_};
  if (emitting_) {
    emitAgain_ = true;  // the running emission delivers the newest snapshot next
    return;
  }
  emitting_ = true;
  const auto alive = alive_.watch();
  try {
    do {
      emitAgain_ = false;
      changes_.publishOrThrow(snapshot_);
    } while (alive && emitAgain_);
  } catch (...) {
    if (alive) emitting_ = emitAgain_ = false;
    throw;
  }
  if (alive) emitting_ = false;
}

// Saves even when publishing throws, so the change still reaches the disk; the listener's
// exception still goes to the caller.
SharedFuture<void> DefaultSubscriptionRepository::commitAndSave() {
  try {
    commit();
  } catch (...) {
    persist();
    throw;
  }
  return persist();
}

// A pending ticket is shared: its update closure reads sources_ only when the store runs it, so
// later changes join that same save. Once the closure runs, it drops the ticket, and any later
// change starts a new save. If the repository is gone by then, the closure writes the destructor's
// snapshot, or leaves the stored state unchanged when there is none.
SharedFuture<void> DefaultSubscriptionRepository::persist() {
  // Until the stored state is installed, a save would write a list without the stored sources.
  if (!loadFinished()) {
    persistAfterLoad_ = true;
    return completedFuture();
  }
  if (loadPhase_ == LoadPhase::failed) {
    const StateFileException refused(QStringLiteral("读盘没有完成，本次不写盘"), 0, true);
    logFailedSave(exceptionTypeName(refused));
    noteSaveFailure(storageFailureOf(std::make_exception_ptr(refused)));
    return completedFuture();
  }
  if (persistTicket_) return *persistTicket_->done;
  auto ticket = std::make_shared<PersistTicket>();
  persistTicket_ = ticket;
  auto alive = alive_.watch();
  auto update = store_.update([this, alive, ticket](const PersistedState& stored) {
    PersistedState next = stored;
    if (!alive) {
      if (ticket->left) {
        next.subscriptions = ticket->left->subscriptions;
        next.selectedTag = ticket->left->selectedTag;
        next.selectionFilledIn = ticket->left->selectionFilledIn;
      }
      ticket->readBackSince = {};
      return next;
    }
    if (persistTicket_ == ticket) persistTicket_.reset();
    next.subscriptions = sources_;
    next.selectedTag = selectedTag_;
    next.selectionFilledIn = selectedTag_ && !selectionChosen_;
    return next;
  });
  ticket->done = SharedFuture<void>::fromTask(finishSave(std::move(update), ticket, alive));
  return *ticket->done;
}

QCoro::Task<> DefaultSubscriptionRepository::finishSave(QCoro::Task<PersistedState> update,
                                                        std::shared_ptr<PersistTicket> ticket,
                                                        Liveness::Watch alive) {
  // settle never throws, so a failed save is handled here rather than at each awaiting caller.
  Settled<PersistedState> settled = co_await settle(std::move(update));
  const std::exception_ptr failure = settled.error;
  if (!alive) co_return;
  if (!failure) {
    // Records what is now on disk, which unsavedData compares against.
    savedSources_ = settled.value->subscriptions;
    savedSelection_ = settled.value->selectedTag;
    // Saved: a save that failed before is made good, unless a newer one is queued and may fail too.
    if (saveFailure_ && !persistTicket_) {
      saveFailure_.reset();
      saveRetry_.cancel();
      commitQuietly();
    }
    co_return;
  }
  // Releases the ticket so the next persist starts a fresh save instead of reusing this failed
  // one.
  if (persistTicket_ == ticket) persistTicket_.reset();
  const StorageFailure noted = storageFailureOf(failure);
  logFailedSave(exceptionTypeName(failure), noted.detail);
  noteSaveFailure(noted);
}

void DefaultSubscriptionRepository::noteSaveFailure(const StorageFailure& failure) {
  saveFailure_ = failure;
  // What the screens show stays as it is and is saved again: at the next change, or here
  // after a while (a full disk may get room, a locked key store may be unlocked).
  if (failure.retries()) {
    // Each call stores a new timer in saveRetry_; a failure that cannot be retried cancels any
    // timer still pending.
    saveRetry_ = scheduler_.singleShot(kSaveRetry, [this] { persist(); });
  } else {
    saveRetry_.cancel();
  }
  commitQuietly();
}

void DefaultSubscriptionRepository::commitQuietly() {
  try {
    commit();
  } catch (...) {
    // A listener's failure has no caller to reach here; the log keeps it.
    error(QStringLiteral("订阅变化通知失败：") + exceptionTypeName(std::current_exception()));
  }
}

// Does nothing unless a save has failed. The result is settled and not thrown, so the outcome
// shows only through the snapshot.
QCoro::Task<> DefaultSubscriptionRepository::saveAgain() {
  if (!saveFailure_) co_return;
  const SharedFuture<void> save = persist();
  co_await settle(save);
}

// Reports differences only while a save failure is on record; otherwise everything counts as
// saved.
UnsavedSubscriptionData DefaultSubscriptionRepository::unsavedData() const {
  if (!saveFailure_) return {};
  return {sources_ != savedSources_, selectedTag_ != savedSelection_};
}

void DefaultSubscriptionRepository::logFailedSave(const QString& typeName, const QString& detail) {
  // The screens name only the kind of failure; the system's own words are kept here.
  const bool told = !detail.isEmpty() && !typeName.endsWith(detail);
  error(QStringLiteral("订阅落盘失败：") + typeName +
        (told ? QStringLiteral("（") + detail + QStringLiteral("）") : QString()));
}

// ---- Loading ---------------------------------------------------------------------------------

QCoro::Task<SubscriptionLoadReport> DefaultSubscriptionRepository::load() {
  // The load runs at most once; every later caller awaits the same shared result, including its
  // failure.
  if (!loadRun_) loadRun_ = SharedFuture<SubscriptionLoadReport>::fromTask(runLoad());
  const SharedFuture<SubscriptionLoadReport> run = *loadRun_;
  co_return co_await run;
}

// Returns whether the caller's repository is still alive. A BrokenPromise means loadEnded_ was
// destroyed without completing.
QCoro::Task<bool> DefaultSubscriptionRepository::waitForLoad(Liveness::Watch alive) {
  if (loadFinished()) co_return true;
  const SharedFuture<void> ended = loadEnded_.future();
  try {
    co_await ended;
  } catch (const BrokenPromise&) {
    // the repository went away while loading
  }
  co_return static_cast<bool>(alive);
}

QCoro::Task<SubscriptionLoadReport> DefaultSubscriptionRepository::runLoad() {
  const auto alive = alive_.watch();
  loadPhase_ = LoadPhase::loading;
  SubscriptionLoadReport report;
  std::exception_ptr failure;
  try {
    const StateLoadResult result = co_await store_.load();
    if (!alive) co_return report;
    // Only an unreadable file is reported to the caller; the other statuses are only logged.
    report.unreadable = result.status == StateLoadStatus::unreadable;
    const QString reason = result.message.value_or(QStringLiteral("原因未知"));
    if (result.status == StateLoadStatus::unreadable && result.setAside) {
      error(QStringLiteral("状态文件解不开，已改名留存，从空状态开始（") + reason + QStringLiteral("）"));
    } else if (result.status == StateLoadStatus::unreadable) {
      error(QStringLiteral("状态文件解不开，改名失败，原文件未动、本次不写盘，从空状态开始（") + reason +
            QStringLiteral("）"));
    } else if (result.status == StateLoadStatus::unavailable) {
      error(QStringLiteral("状态文件这次没能读出，原文件未动，下次启动再试（") + reason + QStringLiteral("）"));
    }

    // The baseline for unsavedData is the file exactly as it was read, before any repair.
    savedSources_ = result.state.subscriptions;
    savedSelection_ = result.state.selectedTag;
    // Stored duplicate ids keep their first occurrence; later ones get fresh ids.
    QList<SubscriptionSource> stored = withUniqueIds(result.state.subscriptions);
    // All counts are started before any is awaited. Their order matches the stored sources that
    // have JSON, and the repair loop below reads them in that same order through next.
    std::vector<QCoro::Task<std::optional<int>>> counting;
    for (const SubscriptionSource& source : std::as_const(stored)) {
      if (source.outboundsJson) {
        counting.push_back(runHeavy(source.outboundsJson->size(), &catalogCount, *source.outboundsJson));
      }
    }
    std::vector<std::optional<int>> counts;
    counts.reserve(counting.size());
    for (auto& task : counting) counts.push_back(co_await std::move(task));
    if (!alive) co_return report;

    // Repairs mismatches. A source with nodes but no JSON loses its nodes. A source with JSON
    // loses both its nodes and its JSON when it has no nodes, when its JSON is unparsable, or when
    // the counts differ, for example 5 nodes against 4 node outbounds. Only matching sources get a
    // cached count.
    int repaired = 0;
    std::size_t next = 0;
    for (SubscriptionSource& source : stored) {
      if (!source.outboundsJson) {
        if (!source.nodes.isEmpty()) {
          source.nodes = {};
          ++repaired;
        }
        continue;
      }
      const std::optional<int> count = counts[next++];
      if (!source.nodes.isEmpty() && count == source.nodes.size()) {
        catalogCounts_.insert(source.id, CatalogCount{count, *source.outboundsJson});
        continue;
      }
      source.nodes = {};
      source.outboundsJson.reset();
      ++repaired;
    }

    QSet<QString> reserved;
    QSet<QString> storedUrls;
    // Tags are made unique in list order: earlier sources keep theirs, and later sources are
    // renamed when they clash.
    for (SubscriptionSource& source : stored) {
      source.nodes = retag(source.nodes, reserved);
      for (const NodeEntry& node : std::as_const(source.nodes)) reserved.insert(node.tag);
      storedUrls.insert(source.url);
    }
    // Sources added while loading, as they are now: the stored version wins for the same URL.
    QList<SubscriptionSource> added;
    // sources_ still holds what was added while loading; only sources whose URL is not in the file
    // are kept, and they are placed after the stored ones.
    for (const SubscriptionSource& source : std::as_const(sources_)) {
      if (!storedUrls.contains(source.url)) added.append(source);
    }
    for (SubscriptionSource& source : added) {
      source.nodes = retag(source.nodes, reserved);
      for (const NodeEntry& node : std::as_const(source.nodes)) reserved.insert(node.tag);
    }

    sources_ = withUniqueIds(stored + added);
    // A pick made while loading counts as the user's; a stored one as the file says.
    if (result.state.selectedTag) {
      selectedTag_ = result.state.selectedTag;
      selectionChosen_ = !result.state.selectionFilledIn;
    } else {
      selectionChosen_ = selectedTag_.has_value();
    }
    recompose();
    // A stored or picked tag that is not in the catalogue is replaced by the fallback, which
    // counts as the app's pick.
    if (selectedTag_ && !merged_.containsTag(*selectedTag_)) {
      selectedTag_ = fallbackSelection();
      selectionChosen_ = false;
    }
    if (repaired > 0) {
      warn(QStringLiteral("部分订阅的线路数据损坏，已清空，更新订阅即可恢复。（") + number(repaired) +
           QStringLiteral(" 份）"));
    }
    info(QStringLiteral("读盘：") + number(sources_.size()) + QStringLiteral(" 份订阅，合并 ") +
         number(merged_.entries.size()) + QStringLiteral(" 条线路"));
    commit();
    if (!added.isEmpty()) {
      info(QStringLiteral("读盘期间新加的 ") + number(added.size()) + QStringLiteral(" 份订阅已合并"));
      // The file lacks the sources added while loading, so a save follows the load.
      persistAfterLoad_ = true;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!alive) {
    if (failure) std::rethrow_exception(failure);
    co_return report;
  }
  if (failure) {
    // The list in memory may lack the stored sources: the file must stay as it is until the next start.
    loadPhase_ = LoadPhase::failed;
    persistAfterLoad_ = false;
    loadEnded_.complete();
    std::rethrow_exception(failure);
  }
  loadPhase_ = LoadPhase::loaded;
  // Runs the save that was deferred while loading, if any.
  if (std::exchange(persistAfterLoad_, false)) persist();
  loadEnded_.complete();
  co_return report;
}

// ---- The catalogue ---------------------------------------------------------------------------

std::optional<int> DefaultSubscriptionRepository::catalogCount(const QString& outboundsJson) {
  // Unparsable JSON gives nullopt, which never equals a node count, so such a source is never
  // complete. Only entries that OutboundCatalog treats as node outbounds are counted.
  std::vector<nlohmann::json> outbounds;
  try {
    outbounds = OutboundCatalog::parseArray(outboundsJson);
  } catch (const KernelConfigException&) {
    return std::nullopt;
  }
  int count = 0;
  for (const nlohmann::json& outbound : outbounds) count += OutboundCatalog::isNodeOutbound(outbound) ? 1 : 0;
  return count;
}

// Joins JSON arrays as text without parsing them: each trimmed text loses its first and last
// character, and the non-empty insides are joined with commas, so "[a,b]" and "[]" and "[c]" give
// "[a,b,c]". A single text is returned unchanged. The reserve counts two brackets, each inside,
// and one separator per inside.
std::optional<QString> DefaultSubscriptionRepository::mergeOutboundArrays(const QStringList& texts) {
  if (texts.isEmpty()) return std::nullopt;
  if (texts.size() == 1) return texts.first();
  QList<QStringView> rests;
  qsizetype length = 2;
  for (const QString& text : texts) {
    const QStringView outer = QStringView(text).trimmed();
    const QStringView rest = outer.size() >= 2 ? outer.sliced(1, outer.size() - 2).trimmed() : QStringView();
    if (rest.isEmpty()) continue;
    rests.append(rest);
    length += rest.size() + 1;
  }
  QString merged;
  merged.reserve(length);
  merged += u'[';
  for (qsizetype i = 0; i < rests.size(); ++i) {
    if (i > 0) merged += u',';
    merged += rests[i];
  }
  merged += u']';
  return merged;
}

// A source is complete when it has nodes and JSON and the count of node outbounds equals its node
// count. The cache is keyed by source id and reused only while its text equals the current one; a
// changed text is counted again and replaces the cache entry.
bool DefaultSubscriptionRepository::isComplete(const SubscriptionSource& source) {
  if (source.nodes.isEmpty() || !source.outboundsJson) return false;
  const QString& json = *source.outboundsJson;
  auto it = catalogCounts_.find(source.id);
  // Texts are shared, so the cached one is usually the very same buffer.
  const bool cached = it != catalogCounts_.end() && it->json.size() == json.size() &&
                      (it->json.constData() == json.constData() || it->json == json);
  if (!cached) it = catalogCounts_.insert(source.id, CatalogCount{catalogCount(json), json});
  return it->count == source.nodes.size();
}

void DefaultSubscriptionRepository::recompose() {
  QList<NodeEntry> entries;
  QStringList texts;
  for (const SubscriptionSource& source : std::as_const(sources_)) {
    if (!isComplete(source)) continue;
    entries += source.nodes;
    texts.append(*source.outboundsJson);
  }
  // The merged catalogue concatenates the complete sources in list order, and their arrays are
  // joined in that same order, so entries and outbounds stay aligned.
  merged_ = entries.isEmpty() ? MergedNodes{} : MergedNodes{entries, mergeOutboundArrays(texts)};
}

QList<NodeEntry> DefaultSubscriptionRepository::retag(const QList<NodeEntry>& nodes, const QSet<QString>& reserved) {
  return retagAvoiding(nodes, reserved);
}

QList<SubscriptionSource> DefaultSubscriptionRepository::withUniqueIds(QList<SubscriptionSource> sources) {
  QSet<QString> seen;
  for (SubscriptionSource& source : sources) {
    if (seen.contains(source.id)) source.id = randomId();
    seen.insert(source.id);
  }
  return sources;
}

// Picks the first connectable node in merged order, then the first informational one, and
// otherwise nothing.
std::optional<QString> DefaultSubscriptionRepository::fallbackSelection() const {
  for (const NodeEntry& entry : merged_.entries) {
    if (!entry.informational()) return entry.tag;
  }
  if (!merged_.entries.isEmpty()) return merged_.entries.first().tag;
  return std::nullopt;
}

// Lets the selector choose among this source's connectable nodes, falling back to the first of
// them, and returns nothing when that node is not in the catalogue, for example because the source
// is incomplete.
std::optional<QString> DefaultSubscriptionRepository::initialSelection(const SubscriptionSource& source) const {
  const QList<NodeEntry> connectable = source.connectable();
  if (connectable.isEmpty()) return std::nullopt;
  const auto decision = selector_.decide(connectable, {});
  const QString tag = decision ? decision->tag : connectable.first().tag;
  if (!merged_.containsTag(tag)) return std::nullopt;
  return tag;
}

qsizetype DefaultSubscriptionRepository::indexOf(const QString& id) const {
  for (qsizetype i = 0; i < sources_.size(); ++i) {
    if (sources_[i].id == id) return i;
  }
  return -1;
}

void DefaultSubscriptionRepository::forgetRun(const QString& id) {
  generations_.remove(id);
  // The error is cleared as well, so an edited URL starts with no error shown.
  errors_.remove(id);
  hiddenErrors_.remove(id);
  refreshingIds_.remove(id);
  // Last: a run woken by the cancellation finds itself superseded and changes nothing.
  if (auto it = tokens_.find(id); it != tokens_.end()) {
    const CancelToken token = *it;
    tokens_.erase(it);
    token.cancel();
  }
}

// ---- Changes ---------------------------------------------------------------------------------

QString DefaultSubscriptionRepository::add(const QString& name, const QString& url) {
  // validate may throw for a bad URL. Duplicates are checked against the accepted form of the URL.
  // A blank name leaves the source unnamed. The save is started but not awaited.
  const QString accepted = SubscriptionUrl::validate(url);
  for (const SubscriptionSource& source : std::as_const(sources_)) {
    if (source.url == accepted) {
      throw MovaroFailure(FailureCode::duplicateSubscription, QStringLiteral("这份订阅已经添加"));
    }
  }
  const QString trimmed = AppleText::trimWhitespacesAndNewlines(name);
  SubscriptionSource source;
  source.id = randomId();
  source.url = accepted;
  if (!trimmed.isEmpty()) {
    source.customName = trimmed;
    source.customNameSource = CustomNameSource::added;
  }
  sources_.append(source);
  info(QStringLiteral("添加第 ") + number(sources_.size()) + QStringLiteral(" 份订阅"));
  commitAndSave();
  return source.id;
}

// The URL is checked against the other sources only. Entering the name already shown keeps the
// source's current naming, so no custom name is created. A changed URL clears every header-derived
// field and the last refresh time, and cancels the running refresh, but nodes and outbounds stay
// until the next refresh.
SubscriptionEditOutcome DefaultSubscriptionRepository::edit(const QString& id, const QString& name,
                                                            const QString& url) {
  const QString accepted = SubscriptionUrl::validate(url);
  const qsizetype index = indexOf(id);
  if (index < 0) throw MovaroFailure(FailureCode::subscriptionRemoved, QStringLiteral("这份订阅已被移除"));
  for (const SubscriptionSource& other : std::as_const(sources_)) {
    if (other.id != id && other.url == accepted) {
      throw MovaroFailure(FailureCode::duplicateSubscription, QStringLiteral("这份订阅链接已经添加"));
    }
  }
  const SubscriptionSource& source = sources_[index];
  SubscriptionSource copy = source;
  const QString trimmed = AppleText::trimWhitespacesAndNewlines(name);
  if (trimmed.isEmpty()) {
    copy.customName.reset();
    copy.customNameSource.reset();
  } else if (trimmed != SubscriptionSourceRules::displayName(source)) {
    copy.customName = trimmed;
    copy.customNameSource = CustomNameSource::edited;
  }
  const bool urlChanged = accepted != source.url;
  if (urlChanged) {
    copy.url = accepted;
    copy.userInfo.reset();
    copy.userInfoFetchedAt.reset();
    copy.profile.reset();
    copy.statusInfo.reset();
    copy.lastRefreshedAt.reset();
  }
  sources_[index] = copy;
  if (urlChanged) forgetRun(id);
  info(QStringLiteral("编辑第 ") + number(index + 1) + QStringLiteral(" 份订阅") +
       (urlChanged ? QStringLiteral("（地址已更换）") : QString()));
  commitAndSave();
  return SubscriptionEditOutcome{urlChanged};
}

// Waits for the load so the removal applies to the loaded list, and completes only after the save
// has settled or thrown.
QCoro::Task<> DefaultSubscriptionRepository::remove(QString id) {
  const auto alive = alive_.watch();
  if (!loadFinished() && !co_await waitForLoad(alive)) co_return;
  const qsizetype index = indexOf(id);
  if (index < 0) co_return;
  sources_.removeAt(index);
  catalogCounts_.remove(id);
  forgetRun(id);
  recompose();
  // No fallback here: the engine picks the next node itself.
  if (selectedTag_ && !merged_.containsTag(*selectedTag_)) {
    selectedTag_.reset();
    selectionChosen_ = false;
  }
  info(QStringLiteral("移除第 ") + number(index + 1) + QStringLiteral(" 份订阅，剩 ") + number(sources_.size()) +
       QStringLiteral(" 份"));
  const SharedFuture<void> saved = commitAndSave();
  co_await saved;
}

// Re-selecting the current tag only turns an app-filled pick into the user's. A tag that is not in
// the catalogue is ignored with a warning. Passing none clears the selection, and that is not
// counted as a choice.
void DefaultSubscriptionRepository::select(const std::optional<QString>& tag) {
  if (tag == selectedTag_) {
    // The node the app filled in, now picked on purpose: nothing to show, but saved as the user's.
    if (tag && !selectionChosen_) {
      selectionChosen_ = true;
      persist();
    }
    return;
  }
  if (tag && !merged_.containsTag(*tag)) {
    warn(QStringLiteral("选中项「") + *tag + QStringLiteral("」不在当前线路里，忽略"));
    return;
  }
  selectedTag_ = tag;
  selectionChosen_ = tag.has_value();
  commitAndSave();
}

void DefaultSubscriptionRepository::takeEarlier(const PersistedState& earlier) {
  PersistedState held;
  held.subscriptions = sources_;
  held.selectedTag = selectedTag_;
  held.selectionFilledIn = selectedTag_ && !selectionChosen_;
  // The same rule as a read-back at a start: the sources held now keep their ids and tags.
  const PersistedState merged = mergeEarlierState(held, earlier);
  // A positive difference means the merge brought in sources that were not held here; ids are made
  // unique again after it.
  const qsizetype joining = merged.subscriptions.size() - sources_.size();
  if (joining > 0) {
    sources_ = withUniqueIds(merged.subscriptions);
    recompose();
    info(QStringLiteral("读回的 ") + number(joining) + QStringLiteral(" 份订阅已合并"));
  }
  // A pick whose node is not in the catalogue (its source incomplete) does not replace one that is.
  const bool pickBack = merged.selectedTag != selectedTag_ && merged.selectedTag &&
                        merged_.containsTag(*merged.selectedTag);
  if (pickBack) {
    selectedTag_ = merged.selectedTag;
    selectionChosen_ = !merged.selectionFilledIn;
  }
  // Publishes and saves only when the merge changed something.
  if (joining == 0 && !pickBack) return;
  commitQuietly();
  persist();
}

void DefaultSubscriptionRepository::setFrequency(const QString& id, int hours) {
  // Hours that isSubscriptionFrequencyHours rejects, an unknown id, or an unchanged value are
  // ignored silently, with no publish and no save.
  if (!isSubscriptionFrequencyHours(hours)) return;
  const qsizetype index = indexOf(id);
  if (index < 0 || sources_[index].frequencyHours == hours) return;
  sources_[index].frequencyHours = hours;
  commitAndSave();
}

void DefaultSubscriptionRepository::setAutoUpdate(const QString& id, bool on) {
  const qsizetype index = indexOf(id);
  // An unknown id or an unchanged value is ignored without publishing or saving.
  if (index < 0 || sources_[index].autoUpdate == on) return;
  sources_[index].autoUpdate = on;
  commitAndSave();
}

}  // namespace movaro
