// What the engine does for the user's subscriptions, rules, nodes, connection check and diagnostics.
#include "core/engine/default_movaro_engine.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>
#include <utility>

#include <QRandomGenerator>

#include "core/async/detach.h"
#include "core/async/settle.h"
#include "core/config/user_rule_book.h"
#include "core/contracts/desktop_shell.h"
#include "core/contracts/local_notifier.h"
#include "core/contracts/subscription_repository.h"
#include "core/contracts/tunnel_platform.h"
#include "core/diag/diagnostic_log.h"
#include "core/diag/file_diagnostic_log.h"
#include "core/engine/default_movaro_engine_private.h"
#include "core/engine/connection_check_facts.h"
#include "core/model/failure.h"
#include "core/runtime/connection_checker.h"
#include "core/runtime/default_connection_service.h"
#include "core/runtime/default_latency_service.h"
#include "core/runtime/notification_center.h"
#include "core/selection/auto_node_selector.h"
#include "core/selection/default_selection.h"
#include "core/storage/earlier_state_merge.h"
#include "core/storage/key_value_store.h"
#include "core/storage/state_store.h"
#include "core/selection/group_auto_select.h"

namespace movaro {

namespace {

using engine_detail::kTag;
using engine_detail::nodeSelector;

// Fills two 32-bit words from the system random generator and hex-encodes their 8 bytes, so each
// id is "rule-" followed by 16 lowercase hex digits; the rule book calls it when it needs an id
// for a new rule.
QString newRuleId() {
  quint32 words[2];
  QRandomGenerator::system()->fillRange(words);
  const QByteArray bytes(reinterpret_cast<const char*>(words), sizeof(words));
  return QStringLiteral("rule-") + QString::fromLatin1(bytes.toHex());
}

// The type of a failure without its message, which may quote the user's domains.
QString typeNameOf(const std::exception_ptr& error) {
  // Rethrows the stored exception only to learn its dynamic type; anything not derived from
  // std::exception gives "unknown", and the message is never read.
  const std::type_info* type = nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    type = &typeid(e);
  } catch (...) {
    return QStringLiteral("unknown");
  }
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer and status 0 on success; on any other status the
  // mangled name is used as it stands.
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  const QString name = QString::fromLatin1(status == 0 && demangled ? demangled : type->name());
  // Frees the demangled buffer; std::free is a no-op when demangling returned null.
  std::free(demangled);
  return name;
}

}  // namespace

// The repository assigns the id synchronously, so it is returned before the first fetch ends; the
// refresh runs detached and its failure is only logged. A missing name is passed on as an empty
// string.
QString DefaultMovaroEngine::addSubscription(std::optional<QString> name, QString url) {
  const QString id = deps_.repository.add(name.value_or(QString()), url);
  detachLogged(deps_.repository.refresh(id), QStringLiteral("refresh"));
  return id;
}

void DefaultMovaroEngine::editSubscription(QString id, QString name, QString url) {
  // While removal runs in the background, removing_ holds the id, so an edit in that window is
  // refused with a user-facing failure rather than applied to a subscription about to vanish.
  if (removing_.contains(id)) {
    throw MovaroFailure(FailureCode::subscriptionRemoved, QStringLiteral("这份订阅已被移除"));
  }
  const SubscriptionEditOutcome outcome = deps_.repository.edit(id, name, url);
  // Only a URL change makes the old latency results and nodes stale; a name-only edit ends after
  // the repository edit.
  if (!outcome.urlChanged) return;
  latency_->clearResults();
  detachLogged(deps_.repository.refresh(id), QStringLiteral("refresh"));
}

QCoro::Task<> DefaultMovaroEngine::refreshSubscription(QString id) {
  // A refresh asked for a subscription being removed ends quietly, with no error to the caller.
  if (removing_.contains(id)) co_return;
  auto refresh = deps_.repository.refresh(id);
  co_await std::move(refresh);
}

void DefaultMovaroEngine::setUpdateFrequency(QString id, int hours) { deps_.repository.setFrequency(id, hours); }

void DefaultMovaroEngine::setAutoUpdate(QString id, bool autoUpdate) { deps_.repository.setAutoUpdate(id, autoUpdate); }

QCoro::Task<> DefaultMovaroEngine::testLatency(QString subscriptionId) {
  // The latency round is limited to this one subscription and awaited, so the caller resumes when
  // the round ends.
  auto round = latency_->runRound(std::optional<QString>(subscriptionId));
  co_await std::move(round);
}

QCoro::Task<QString> DefaultMovaroEngine::diagnosticScreenText() {
  auto text = deps_.log.screenText();
  QString result = co_await std::move(text);
  co_return result;
}

bool DefaultMovaroEngine::isDiagnosticTextEmpty(const QString& text) const {
  // Uses the file log's emptiness rule whatever log deps_ holds.
  return FileDiagnosticLog::isTextEffectivelyEmpty(text);
}

void DefaultMovaroEngine::setNotificationTexts(NotificationTexts texts) {
  // Equal texts since the last call are not pushed again; the update sets only its texts field and
  // leaves the other two empty.
  if (lastTexts_ && *lastTexts_ == texts) return;
  lastTexts_ = texts;
  notifications_->update(NotificationCenterUpdate{std::nullopt, std::nullopt, std::move(texts)});
}

void DefaultMovaroEngine::setTrayLabels(TrayLabels labels) {
  // Same deduplication as the notification texts, against the last labels pushed to the shell.
  if (lastLabels_ && *lastLabels_ == labels) return;
  lastLabels_ = labels;
  deps_.shell.pushTrayLabels(std::move(labels));
}

void DefaultMovaroEngine::upsertRule(UserRuleAction action, QString domain, std::optional<QString> id) {
  const DefaultUserRuleBook book;
  if (!rulesRead_) {
    // Held until the stored rules are read, so that the first write cannot replace them.
    heldRules_.upsert(book, action, domain, std::move(id), &newRuleId);
    return;
  }
  // Once the stored rules are read, the book returns the whole new list, and applyRules publishes,
  // saves and reloads it.
  applyRules(book.upsert(rules_, domain, action, id, &newRuleId));
}

void DefaultMovaroEngine::removeRule(QString id) {
  if (!rulesRead_) {
    heldRules_.remove(std::move(id));
    return;
  }
  QList<UserRule> next = DefaultUserRuleBook().remove(rules_, id);
  // An unchanged size means no rule had this id, so nothing is published, saved or reloaded.
  if (next.size() == rules_.size()) return;
  applyRules(std::move(next));
}

// The state is emitted first so the screens show the new rules at once; the save and the
// connection reload then run detached, and any failure is only logged.
void DefaultMovaroEngine::applyRules(QList<UserRule> rules) {
  rules_ = std::move(rules);
  emitState();
  detachLogged(persistRules(), QStringLiteral("persist rules"));
  detachLogged(connection_->reload(ReloadTrigger::rulesChanged), QStringLiteral("reload"));
}

void DefaultMovaroEngine::takeEarlier(const EarlierStateNews& news) {
  // Each call builds a fresh notice with status ok that replaces any earlier one, carrying only
  // what this news reports.
  StoredStateNotice notice{StateLoadStatus::ok, {}, false, false};
  notice.readBack = news.readBack.has_value();
  notice.earlierFile = news.waiting;
  notice.earlierUnreadable = news.unreadable;
  storedState_ = notice;
  // Before runStart has read the stored rules, read-back rules are queued in earlierRules_, and
  // runStart merges them once it has loaded the stored list.
  if (news.readBack && !rulesRead_) {
    earlierRules_ += news.readBack->userRules;
  } else if (news.readBack) {
    // The same rule as a read-back at a start: the rules held now stay.
    const QList<UserRule> merged = mergeEarlierRules(rules_, news.readBack->userRules);
    // The rules are applied only if the merge added some: with 3 rules held and a merge of 5, it
    // logs "rules read back: 2", then sanitizes and applies them. Otherwise only the notice is
    // published.
    if (merged.size() > rules_.size()) {
      info(QStringLiteral("rules read back: ") + QString::number(merged.size() - rules_.size()));
      applyRules(DefaultUserRuleBook().sanitize(merged));
      return;
    }
  }
  emitState();
}

QCoro::Task<> DefaultMovaroEngine::persistRules() {
  // Each save takes the next generation, so a finished save can tell whether a newer one was asked
  // for after it.
  const std::uint64_t generation = ++rulesSaveGeneration_;
  // The transform reads the rules when it runs, so queued writes end with the newest list; one
  // that runs after the engine is gone writes the list as it was when the save was asked for.
  const auto alive = alive_.watch();
  // `asked` is a copy made now; `rules_` is read only if the engine is still alive when the
  // transform runs.
  auto update = deps_.stateStore.update([this, alive, asked = rules_](const PersistedState& current) {
    PersistedState next = current;
    next.userRules = alive ? rules_ : asked;
    return next;
  });
  // settle hands back the failure as a value instead of throwing, so the engine decides what to do
  // with it.
  const std::exception_ptr failure = (co_await settle(std::move(update))).error;
  // Once the engine is gone, no member may be touched, so the outcome is dropped.
  if (!alive) co_return;
  if (!failure) {
    // A newer save still pending may fail too: only the newest tells that the rules are saved.
    if (rulesSaveFailure_ && generation == rulesSaveGeneration_) {
      // With saves 4 and 5 queued, a success of save 4 leaves the failure shown; only save 5's
      // success clears it and stops the timed retry.
      rulesSaveFailure_.reset();
      rulesSaveRetry_.cancel();
      emitState();
    }
    co_return;
  }
  // The rules shown stay and are saved again: at the next change, or here after a while.
  rulesSaveFailure_ = storageFailureOf(failure);
  // The screens name only the kind of failure; the system's own words are kept here.
  const QString typeName = typeNameOf(failure);
  const QString& detail = rulesSaveFailure_->detail;
  // The detail is appended only when it is non-empty and not already the end of the type name, so
  // the line does not say the same thing twice.
  const bool told = !detail.isEmpty() && !typeName.endsWith(detail);
  deps_.log.error(kTag, QStringLiteral("persist rules failed: ") + typeName +
                            (told ? QStringLiteral(" (") + detail + QLatin1Char(')') : QString()));
  // The failure decides whether a timed retry is scheduled; each retry is a full persistRules with
  // its own generation, so it saves whatever rules_ holds then.
  if (rulesSaveFailure_->retries()) {
    rulesSaveRetry_ = deps_.scheduler.singleShot(kRulesSaveRetry, [this] {
      detachLogged(persistRules(), QStringLiteral("persist rules"));
    });
  } else {
    rulesSaveRetry_.cancel();
  }
  emitState();
}

// Only a tag visible in the published state can be chosen; an unknown tag is ignored without
// error.
QCoro::Task<> DefaultMovaroEngine::selectNode(QString tag) {
  bool visible = false;
  for (const SubscriptionView& view : state_.subscriptions) {
    for (const NodeView& node : view.nodes) visible = visible || node.tag == tag;
  }
  if (!visible) co_return;
  auto select = connection_->selectNode(tag, true);
  const bool accepted = co_await std::move(select);
  // The connection layer may refuse the node; nothing is then changed, and the preference and
  // repository stay as they were.
  if (!accepted) co_return;
  localFailure_.reset();
  // A manual choice turns automatic selection off, and the repository records the node only after
  // the connection layer accepted it.
  if (prefs_.automaticSelection) {
    AppPreferences next = prefs_;
    next.automaticSelection = false;
    setPrefs(next);
  }
  deps_.repository.select(tag);
  emitState();
}

QCoro::Task<> DefaultMovaroEngine::selectAutomatic(QString subscriptionId) {
  if (removing_.contains(subscriptionId)) co_return;
  auto run = groupAuto_->run(subscriptionId);
  const GroupAutoSelectResult result = co_await std::move(run);
  // Only an applied outcome counts; any other outcome leaves the preference and the published
  // state untouched.
  if (result.outcome != GroupAutoSelectOutcome::applied) co_return;
  localFailure_.reset();
  if (!prefs_.automaticSelection) {
    AppPreferences next = prefs_;
    next.automaticSelection = true;
    setPrefs(next);
  }
  emitState();
}

void DefaultMovaroEngine::removeSubscription(QString id) {
  const SubscriptionsSnapshot snapshot = deps_.repository.snapshot();
  // Unknown ids and ids already being removed are ignored, so a second tap starts no second
  // removal.
  if (!snapshot.sourceById(id) || removing_.contains(id)) return;
  removing_.insert(id);
  // True when the tag belongs to a node of the subscription being removed, judged by the snapshot
  // taken before removal.
  const auto heldBy = [&](const std::optional<QString>& tag) {
    if (!tag) return false;
    const std::optional<SubscriptionSource> source = snapshot.sourceOfTag(*tag);
    return source && source->id == id;
  };
  const bool heldSelected = heldBy(state_.selectedTag);
  const bool heldTarget = heldBy(snapshot.connectionTarget());
  qsizetype left = 0;
  // Counts the sources not being removed; with two sources and this one now in removing_, left is
  // 1, and for the last source it is 0.
  for (const SubscriptionSource& source : snapshot.sources) left += removing_.contains(source.id) ? 0 : 1;
  // removalGeneration_ moves on only when the selected node or the connection target goes with
  // this subscription, or when no source remains.
  if (heldSelected || heldTarget || left == 0) ++removalGeneration_;
  // Losing the selected node switches automatic selection on, so runRemoval's replacement pick
  // matches the preference.
  if (heldSelected && !prefs_.automaticSelection) {
    AppPreferences next = prefs_;
    next.automaticSelection = true;
    setPrefs(next);
  }
  emitState();
  // The rest runs detached, so this method returns while the disconnect and the repository removal
  // are still pending.
  detachLogged(finishRemoval(id, heldSelected), QStringLiteral("remove subscription"));
}

QCoro::Task<> DefaultMovaroEngine::finishRemoval(QString id, bool heldSelected) {
  auto removal = runRemoval(id, heldSelected);
  // Whether runRemoval succeeds or fails, the id then leaves removing_, so a failed removal makes
  // the subscription editable again.
  const std::exception_ptr failure = (co_await settle(std::move(removal))).error;
  if (failure) deps_.log.error(kTag, QStringLiteral("remove subscription failed: ") + describeException(failure));
  removing_.remove(id);
  emitState();
}

QCoro::Task<> DefaultMovaroEngine::runRemoval(QString id, bool heldSelected) {
  const ConnectionLayerPhase phase = connection_->snapshot().phase;
  // The tunnel is stopped first only if the selected node belongs to this subscription and the
  // tunnel is on or connecting.
  if (heldSelected && (phase == ConnectionLayerPhase::on || phase == ConnectionLayerPhase::connecting)) {
    auto stop = connection_->disconnect(StopReason::removingSubscription);
    co_await std::move(stop);
  }
  auto remove = deps_.repository.remove(id);
  co_await std::move(remove);
  latency_->clearResults();
  // If removal left no selected node, the default policy picks one from the remaining
  // subscriptions; when nothing is left to pick, the selection stays empty.
  if (heldSelected && !deps_.repository.snapshot().selectedTag) {
    const std::optional<QString> picked =
        DefaultSelectionPolicy(nodeSelector()).pick(deps_.repository.snapshot());
    if (picked) deps_.repository.select(*picked);
  }
  // When the last subscription is gone and the platform keeps a restore config, that config is
  // cleared; a failure here is only warned.
  if (deps_.repository.snapshot().sources.isEmpty() && deps_.platform.capabilities().supportsRestoreStore) {
    auto clear = deps_.platform.saveRestoreConfig(std::nullopt);
    const std::exception_ptr clearFailure = (co_await settle(std::move(clear))).error;
    if (clearFailure) warn(QStringLiteral("clear restore config failed: ") + describeException(clearFailure));
  }
}

ConnectionCheckStream DefaultMovaroEngine::runConnectionCheck() {
  // A new check cancels the one still running, so only the newest check's stream stays active.
  if (checkToken_) checkToken_->cancel();
  checkToken_ = CancelToken();
  const ConnectionSnapshot snapshot = connection_->snapshot();
  // Tag precedence, lowest first: the connection target, then the selected node, then the active
  // node while the tunnel is on.
  std::optional<QString> tag = connectionTarget();
  if (state_.selectedTag) tag = state_.selectedTag;
  if (snapshot.phase == ConnectionLayerPhase::on && snapshot.activeTag) tag = snapshot.activeTag;
  ConnectionCheckContext context = ConnectionCheckFacts::context(
      snapshot, deps_.fetcher, [this](const QString& name) { return composer_.flagOf(name); }, removing_,
      composer_.failureText(deps_.repository.snapshot(), snapshot, localFailure_, deps_.scheduler.now()),
      prefs_.tunnelMethod, [this] { return deps_.repository.snapshot(); }, tag, deps_.scheduler);
  return checker_->run(std::move(context), *checkToken_);
}

QCoro::Task<FileHandoffResult> DefaultMovaroEngine::exportDiagnostics() {
  auto exported = deps_.log.exportLog(appInfo_);
  auto [path, exportFailure] = co_await settle(std::move(exported));
  // Both stages log the system's error and throw a FileHandoffException carrying a user sentence
  // that suggests copying the log instead.
  if (exportFailure) {
    warn(QStringLiteral("diagnostics export failed: ") + describeException(exportFailure));
    throw FileHandoffException(QStringLiteral("没能生成诊断日志文件，请稍后再试；也可以用「复制日志」。"));
  }
  auto handOff = deps_.fileHandoff.handOff(*path);
  auto [result, handoffError] = co_await settle(std::move(handOff));
  if (handoffError) {
    try {
      std::rethrow_exception(handoffError);
    } catch (const FileHandoffException& failure) {
      QString line = QStringLiteral("diagnostics handoff failed: ") + failure.message();
      if (failure.detail()) line += QStringLiteral(" (") + *failure.detail() + QLatin1Char(')');
      warn(line);
      throw;
    } catch (...) {
      warn(QStringLiteral("diagnostics handoff failed: ") + describeException(handoffError));
      throw FileHandoffException(QStringLiteral("没能导出诊断日志，请稍后再试；也可以用「复制日志」。"));
    }
  }
  // The log tells a save to a path from the share sheet, plus whether the saved file was revealed.
  QString how = result->savedPath ? QStringLiteral("saved") : QStringLiteral("share sheet");
  if (result->savedPath && result->revealed) how += QStringLiteral(" + revealed");
  info(QStringLiteral("diagnostics handed off: ") + how);
  const FileHandoffResult answer = *result;
  co_return answer;
}

QCoro::Task<> DefaultMovaroEngine::keepSetting(QString key, qint64 value) {
  // A later value for the same key replaces the earlier one before the preferences are saved.
  keptSettings_.insert(key, value);
  auto save = persistPrefs();
  co_await std::move(save);
}

QCoro::Task<std::optional<StorageFailure>> DefaultMovaroEngine::writeKeptSettings() {
  const auto alive = alive_.watch();
  std::optional<StorageFailure> failure;
  // Iterates over a copy, because keptSettings_ can change while each write is awaited.
  const QMap<QString, qint64> kept = keptSettings_;
  for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
    auto write = deps_.store.setInt(it.key(), it.value());
    co_await std::move(write);
    // If the engine is gone, it returns the failure found so far without reading the store again.
    if (!alive) co_return failure;
    // Reading the value back confirms each write; only a confirmed key leaves keptSettings_, and
    // only the first key that failed is reported.
    if (deps_.store.getInt(it.key()) == it.value()) {
      // Unless a newer value came meanwhile, which is written next.
      if (keptSettings_.value(it.key()) == it.value()) keptSettings_.remove(it.key());
    } else if (!failure) {
      failure = deps_.store.writeFailure(it.key())
                    .value_or(StorageFailure{StorageFailureKind::other, QStringLiteral("not stored: ") + it.key()});
    }
  }
  co_return failure;
}

}  // namespace movaro
