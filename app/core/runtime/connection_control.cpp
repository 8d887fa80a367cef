/*
 * Carries out the connection service's control actions (stopping the tunnel, reloading its config,
 * switching node and changing routing mode) by calling the tunnel platform under timeouts and
 * writing the outcome back into the owning service's failure, active tag and running fingerprints
 * before emitting a snapshot. Concurrent stops share one run through a stored shared future and a
 * count of asks. Reloads and config-changing switches go through one serial queue, so a reconnect
 * never overlaps another reload. Each coroutine holds a liveness watch and, after its awaits,
 * stops touching state once the service is gone. A switch generation lets only the newest failed
 * switch roll the active tag back.
 */
#include "core/runtime/connection_control.h"

#include <QStringList>

#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "core/async/settle.h"
#include "core/async/with_timeout.h"
#include "core/contracts/monotonic_clock.h"
#include "core/contracts/runtime/connection_config_source.h"
#include "core/contracts/tunnel_platform.h"
#include "core/diag/diagnostic_log.h"
#include "core/model/apple_text.h"
#include "core/runtime/default_connection_service.h"
#include "core/runtime/outbounds_fingerprint.h"
#include "core/runtime/runtime_texts.h"
#include "core/runtime/traffic_meter.h"

namespace movaro {

namespace {

// Turns UTF-8 literal text, including the non-ASCII user-facing messages, into a QString.
QString u8(const char* text) { return QString::fromUtf8(text); }

// Shown when a switch error carries no message of its own or is not a MovaroFailure at all.
const char* const kSwitchAnswerBroken = "切换线路失败：扩展响应异常。";
// Shown when a mode error carries no message of its own or is not a MovaroFailure at all.
const char* const kModeAnswerBroken = "切换分流模式失败：扩展响应异常。";

// Rethrows the stored exception to recover a MovaroFailure by value; any other type yields
// nullopt, so callers fall back to describeException. Callers pass only non-null errors.
std::optional<MovaroFailure> asFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const MovaroFailure& failure) {
    return failure;
  } catch (...) {
    return std::nullopt;
  }
}

// Prefix, code name, a space and the reason, plus the detail in parentheses only when the message
// is non-empty: with an empty message reasonOf has already used the detail as the reason, so it is
// not repeated.
QString failedLine(const char* what, const MovaroFailure& failure, const QString& reason) {
  return u8(what) + toName(failure.code()) + u8(" ") + reason +
         (failure.detail() && !failure.message().isEmpty() ? u8(" (") + *failure.detail() + u8(")") : QString());
}

}  // namespace

// Both modes start equal; they differ only after pushMode falls back to rule.
ConnectionControl::ConnectionControl(DefaultConnectionService& service, RoutingMode mode)
    : ConnectionConcern(service), wantedMode_(mode), effectiveMode_(mode) {}

// ---------------------------------------------------------------------------------------------
// Disconnect

QCoro::Task<bool> ConnectionControl::disconnect(StopReason reason) {
  // Counted before anything else, joined calls included, so stopToReconnect can tell whether
  // another stop was asked while its own was running.
  ++disconnectAsks_;
  if (pendingDisconnect_) {
    // A joiner whose reason is not reconnecting marks the shared run as wanting the tunnel down,
    // which disconnectRun reads at its end.
    if (reason != StopReason::reconnecting) disconnectWantsDown_ = true;
    // Joining the run in flight: a user's stop still counts as the user's.
    const SharedFuture<bool> running = *pendingDisconnect_;
    // The run in flight records the incident and user action only for the reason it was started
    // with, so a joining user stop records its own here.
    if (reason == StopReason::user) {
      service_.incident(UserStoppedIncident{});
      co_await service_.drops_.noteUserAction();
    }
    // The joiner gets the same confirmed flag, or the same error, as the run it joined.
    co_return co_await running;
  }
  // A fresh run sets the flag from its own reason, so a value left by an earlier run cannot carry
  // over.
  disconnectWantsDown_ = reason != StopReason::reconnecting;
  Completer<bool> done;
  const SharedFuture<bool> future = done.future();
  // Stored before the run is detached, so any disconnect arriving while the run is suspended joins
  // it instead of starting a second stop.
  pendingDisconnect_ = future;
  detach(runDisconnect(reason, std::move(done), future));
  co_return co_await future;
}

QCoro::Task<> ConnectionControl::runDisconnect(StopReason reason, Completer<bool> done,
                                               SharedFuture<bool> future) {
  const auto alive = alive_.watch();
  // settle captures either the result or the exception, so the completer can be failed instead of
  // the error escaping the detached task.
  auto [confirmed, error] = co_await settle(disconnectRun(reason));
  // The slot is cleared only if it still holds this run's future, so a newer stop is not
  // forgotten; the completer is resolved either way so joiners always wake.
  if (alive && pendingDisconnect_ == future) pendingDisconnect_.reset();
  if (error) {
    done.fail(error);
  } else {
    done.complete(*confirmed);
  }
}

QCoro::Task<bool> ConnectionControl::disconnectRun(StopReason reason) {
  const auto alive = alive_.watch();
  if (reason == StopReason::user) service_.incident(UserStoppedIncident{});
  // The connect run is told to stand down before any state changes, and the snapshot emitted next
  // already shows a stop under way.
  service_.run_.cancelDeadline();
  service_.run_.supersede();
  disconnecting_ = true;
  service_.expectDown_ = true;
  service_.emitSnapshot();
  // A start still being issued is awaited first, so the stop reaches the platform after it; if the
  // service went away meanwhile the result is false.
  if (service_.run_.pendingStart()) {
    const SharedFuture<void> pending = *service_.run_.pendingStart();
    co_await pending;
    if (!alive) co_return false;
  }
  service_.drops_.endReconnect(true);
  if (const ConnectRun::AttemptPtr attempt = service_.run_.takeAttempt()) {
    // The held attempt is queued as aborted and only released by flushCompletions after the
    // snapshot, so its waiters see the cleared failure, note and traffic state.
    service_.run_.completeLater(attempt, ConnectOutcome::aborted);
  }
  service_.setFailure(std::nullopt);
  service_.setNote(std::nullopt);
  service_.traffic_->follow(false);
  service_.emitSnapshot();
  service_.run_.flushCompletions();
  info(u8("disconnect: begin (") + toName(reason) + u8(")"));
  if (reason == StopReason::user) {
    co_await service_.drops_.noteUserAction();
    if (!alive) co_return false;
  }

  // The window is fixed before the platform call, so the stop call and the polling share one
  // stopTimeout; e.g. stopTimeout 5 s taken at elapsed 10 s ends polling at 15 s however long stop
  // itself took.
  const Duration windowEnd = clock_.elapsed() + timings_.stopTimeout;
  bool accepted = false;
  {
    const auto [answer, error] = co_await settle(withTimeout(scheduler_, timings_.stopTimeout, platform_.stop(reason)));
    if (!alive) co_return false;
    // accepted is false on any error, timeout included, which limits confirmation to a single
    // status query.
    accepted = answer.value_or(false);
    // A timeout sets no failure; only a MovaroFailure other than cancelled is shown, and any other
    // exception type becomes platformCallFailed carrying its description.
    if (error && !isTimeout(error)) {
      if (const auto failure = asFailure(error)) {
        if (failure->code() != FailureCode::cancelled) service_.setFailure(*failure);
      } else {
        warn(u8("stop threw: ") + describeException(error));
        service_.setFailure(
            MovaroFailure(FailureCode::platformCallFailed, QString(), describeException(error)));
      }
    }
  }

  bool confirmed = false;
  // The status is queried at least once and polled every pollInterval only while the platform
  // accepted the stop and the window is open; a refused stop is confirmed only if that first query
  // already shows disconnected.
  for (;;) {
    const std::optional<TunnelStatusReport> report = co_await service_.queryAndApply(Duration(0));
    if (!alive) co_return false;
    if (report && report->state == TunnelState::disconnected) {
      confirmed = true;
      break;
    }
    if (!accepted || clock_.elapsed() >= windowEnd) break;
    co_await scheduler_.delay(timings_.pollInterval);
    if (!alive) co_return false;
  }

  disconnecting_ = false;
  // expectDown_ stays set only when the stop is unconfirmed and the tunnel is not back to
  // connected, so a down seen later still counts as expected.
  if (confirmed || service_.state_ == TunnelState::connected) service_.expectDown_ = false;
  // The down that an unconfirmed stop still causes is the stop, not a drop; a stop that only
  // wanted to reconnect keeps the usual handling.
  if (!confirmed && disconnectWantsDown_) service_.stopUnconfirmed_ = true;
  service_.emitSnapshot();
  info(u8("disconnect: ") + (confirmed ? u8("confirmed") : u8("not confirmed")));
  co_return confirmed;
}

QCoro::Task<bool> ConnectionControl::stopToReconnect() {
  const auto alive = alive_.watch();
  const bool joined = pendingDisconnect_.has_value();
  const int asked = disconnectAsks_;
  const bool confirmed = co_await disconnect(StopReason::reconnecting);
  if (!alive) co_return false;
  // A joined stop or an extra ask while waiting means someone else wants the tunnel down; e.g.
  // asks 3 before and 5 after gives false even when the stop was confirmed.
  if (joined || disconnectAsks_ != asked + 1) {
    if (confirmed) info(u8("reconnect: a disconnect was asked meanwhile, staying down"));
    co_return false;
  }
  co_return confirmed;
}

// ---------------------------------------------------------------------------------------------
// Reload

QCoro::Task<> ConnectionControl::reload(ReloadTrigger trigger) {
  // Every reload runs through the serial queue, so reloads, reconnects onto a node and
  // reload-based switches never overlap.
  co_await reloadQueue_.run([this, trigger] { return performReload(trigger); });
}

QCoro::Task<> ConnectionControl::performReload(ReloadTrigger trigger) {
  const auto alive = alive_.watch();
  // No reload while a stop is under way or a down is expected, so a reload cannot bring back a
  // tunnel being stopped.
  if (disconnecting_ || service_.expectDown_) co_return;
  const std::int64_t removal = configSource_.removalGeneration();
  // removed() turns true once the source's removal generation moves during an await; each later
  // step checks it so a config prepared before a removal is never applied.
  const auto removed = [this, removal] { return configSource_.removalGeneration() != removal; };

  if (service_.state_ == TunnelState::connected && !service_.run_.attempt()) {
    const std::optional<QString> outbounds = configSource_.currentOutboundsJson();
    const std::optional<QString> target = configSource_.subscriptions().connectionTarget();
    if (!outbounds || !target) co_return;
    const QString fingerprint = co_await service_.fingerprints_.fingerprint(*outbounds);
    if (!alive) co_return;
    const QSet<QString> tags = configSource_.connectableTags();
    // Outbounds count as changed only against a recorded fingerprint or tags key; with neither
    // recorded nothing is seen as changed.
    const bool outboundsChanged =
        (service_.runningFingerprint_ && *service_.runningFingerprint_ != fingerprint) ||
        (service_.runningTagsKey_ && *service_.runningTagsKey_ != DefaultConnectionService::tagsKey(tags));
    // A rules change reloads unless the recorded rules signature equals the current one and
    // outbounds are unchanged; with no recorded signature it always reloads.
    if (trigger == ReloadTrigger::rulesChanged) {
      if (service_.runningRulesSignature_ &&
          *service_.runningRulesSignature_ == configSource_.currentRulesSignature() && !outboundsChanged) {
        co_return;
      }
    } else {
      // Other triggers reload only on changed outbounds, and skip when the running node is not the
      // target and no longer in the new list.
      if (!outboundsChanged) co_return;
      if (service_.activeTag_ && *service_.activeTag_ != *target && !tags.contains(*service_.activeTag_)) {
        info(u8("reload: skipped, running node is gone from the new list (") + toName(trigger) + u8(")"));
        co_return;
      }
    }

    // A failed prepare becomes a warning notice and leaves the running config untouched.
    auto [config, error] = co_await settle(configSource_.prepare(target, std::nullopt));
    if (!alive || removed()) co_return;
    if (error) {
      warn(u8("notice: ") + reloadNotice(trigger, reasonOf(error)));
      co_return;
    }

    // The fingerprint, tags key and rules signature are recorded only after the platform accepts
    // the new config, so a failed reload keeps comparing against what is really running.
    if (capabilities_.supportsHotReload) {
      error = (co_await settle(
                   withTimeout(scheduler_, timings_.controlTimeout, platform_.reload(config->configJson))))
                  .error;
      if (!alive || removed()) co_return;
      if (error) {
        warn(u8("notice: ") + reloadNotice(trigger, reasonOf(error)));
        co_return;
      }
      const QString running = co_await service_.fingerprints_.fingerprint(config->outboundsJson);
      if (!alive) co_return;
      service_.runningFingerprint_ = running;
      service_.runningTagsKey_ = DefaultConnectionService::tagsKey(config->tags);
      service_.runningRulesSignature_ = config->rulesSignature;
      info(u8("reload: applied (") + toName(trigger) + u8(")"));
      co_await saveRestoreConfig(config->configJson);
      co_return;
    }

    // Without hot reload the change is made by stopping and connecting again; the connect is
    // skipped when another stop got involved or a removal happened meanwhile.
    info(u8("reload: hot reload unsupported, reconnecting (") + toName(trigger) + u8(")"));
    const bool stopped = co_await stopToReconnect();
    if (!alive) co_return;
    if (stopped && !removed()) co_await service_.run_.connectRun(StartReason::user, std::nullopt);
    co_return;
  }

  // An idle, disconnected tunnel only gets its stored restore config refreshed, and not when the
  // trigger is the tunnel coming up.
  if (service_.state_ == TunnelState::disconnected && !service_.run_.connecting() &&
      !service_.run_.attempt() && trigger != ReloadTrigger::tunnelCameUp &&
      capabilities_.supportsRestoreStore) {
    const std::optional<QString> target = configSource_.subscriptions().connectionTarget();
    if (!target) co_return;
    auto [config, error] = co_await settle(configSource_.prepare(target, std::nullopt));
    if (!alive || removed()) co_return;
    if (error) {
      info(u8("restore config not updated: ") + reasonOf(error));
      co_return;
    }
    co_await saveRestoreConfig(config->configJson);
  }
}

QString ConnectionControl::reloadNotice(ReloadTrigger trigger, const QString& reason) {
  return trigger == ReloadTrigger::rulesChanged ? RuntimeTexts::rulesReloadFailed(reason)
                                                : RuntimeTexts::subscriptionReloadFailed(reason);
}

// Prefers the failure's trimmed message, then its detail, then its code name; other exception
// types are described as they are.
QString ConnectionControl::reasonOf(const std::exception_ptr& error) {
  if (const auto failure = asFailure(error)) {
    const QString message = AppleText::trimWhitespacesAndNewlines(failure->message());
    if (!message.isEmpty()) return message;
    if (failure->detail()) return *failure->detail();
    return toName(failure->code());
  }
  return describeException(error);
}

QCoro::Task<> ConnectionControl::saveRestoreConfig(QString config) {
  // The save is awaited, so callers finish after it; a failure is only logged while the service
  // lives.
  if (!capabilities_.supportsRestoreStore) co_return;
  const auto alive = alive_.watch();
  const std::exception_ptr error = (co_await settle(platform_.saveRestoreConfig(std::move(config)))).error;
  if (error && alive) warn(u8("saveRestoreConfig failed: ") + describeException(error));
}

void ConnectionControl::saveRestoreMode(RoutingMode mode) {
  if (!capabilities_.supportsRestoreStore) return;
  // The save task is created now with the mode; the control pointer and watch are coroutine
  // parameters, not captures, because only parameters are kept in the coroutine frame.
  detach([](ConnectionControl* self, Liveness::Watch alive, QCoro::Task<> save) -> QCoro::Task<> {
    const std::exception_ptr error = (co_await settle(std::move(save))).error;
    if (error && alive) self->warn(u8("saveRestoreMode failed: ") + describeException(error));
  }(this, alive_.watch(), platform_.saveRestoreMode(mode)));
}

// ---------------------------------------------------------------------------------------------
// Node switch

bool ConnectionControl::transitionInFlight() const {
  // Connecting, stopping or a held attempt always count; otherwise connected counts only when the
  // run is aborted, and connecting or disconnecting only when it is not.
  if (service_.run_.connecting() || disconnecting_ || service_.run_.attempt()) return true;
  if (service_.state_ == TunnelState::connected) return service_.run_.aborted();
  if (service_.state_ == TunnelState::connecting || service_.state_ == TunnelState::disconnecting)
    return !service_.run_.aborted();
  return false;
}

bool ConnectionControl::kernelKnows(const QString& tag) const {
  // With no tags key recorded every tag is taken as known; otherwise the key is split on NUL
  // characters into the running tags.
  return !service_.runningTagsKey_ || service_.runningTagsKey_->split(QChar(u'\0')).contains(tag);
}

QCoro::Task<bool> ConnectionControl::selectNode(QString rawTag, bool userInitiated) {
  const auto alive = alive_.watch();
  // The tag is trimmed first; an empty connectable set skips the membership check, so any
  // non-empty tag passes it.
  const QString tag = AppleText::trimWhitespacesAndNewlines(rawTag);
  if (tag.isEmpty()) co_return false;
  const QSet<QString> tags = configSource_.connectableTags();
  if (!tags.isEmpty() && !tags.contains(tag)) {
    service_.setFailure(
        MovaroFailure(FailureCode::nodeNotInSubscription, RuntimeTexts::nodeNotInSubscription(tag)));
    service_.emitSnapshot();
    co_return false;
  }
  // A switch during a transition is refused with false and no failure set.
  if (transitionInFlight()) co_return false;
  // Bumped only for switches that pass the checks; a failing switch compares it later to know
  // whether a newer one started that must not be undone.
  const int generation = ++switchGen_;
  // When not connected the choice is accepted without any platform call and the active tag is left
  // as it is.
  if (service_.state_ != TunnelState::connected) {
    service_.setFailure(std::nullopt);
    service_.emitSnapshot();
    co_return true;
  }
  // Only a user's switch to a tag the running kernel lacks needs a config change; without hot
  // reload that is a queued stop and reconnect whose result is returned as is.
  const bool mustChange = userInitiated && !kernelKnows(tag);
  if (mustChange && !capabilities_.supportsHotReload) {
    // Named: GCC 12 destroys a temporary of a co_await expression twice (the closure holds a text).
    auto job = [this, tag] { return reconnectOnto(tag); };
    QCoro::Task<bool> queued = reloadQueue_.run(std::move(job));
    co_return co_await std::move(queued);
  }

  const std::optional<QString> previous = service_.activeTag_;
  // Set before the platform answers, with switching_ raised so status reports leave it alone;
  // previous is kept for rollback.
  service_.activeTag_ = tag;
  ++switching_;
  service_.emitSnapshot();
  auto job = [this, tag] { return reloadOnto(tag); };
  // A needed config change goes through the reload queue so it cannot overlap a reload; a plain
  // switch calls the platform directly.
  QCoro::Task<> switched = mustChange
                               ? reloadQueue_.run(std::move(job))
                               : withTimeout(scheduler_, timings_.controlTimeout, platform_.switchNode(tag));
  const std::exception_ptr error = (co_await settle(std::move(switched))).error;
  if (!alive) co_return false;
  --switching_;
  if (!error) {
    service_.setFailure(std::nullopt);
    service_.emitSnapshot();
    co_return true;
  }
  // When a newer switch started, the failure is only logged and the tag and failure are left to
  // that switch.
  const bool newer = switchGen_ != generation;
  if (const auto failure = asFailure(error)) {
    // A cancelled switch logs nothing and rolls nothing back, but still returns false.
    if (failure->code() != FailureCode::cancelled) {
      warn(failedLine("switchNode failed: ", *failure, reasonOf(error)));
      if (!newer) {
        service_.activeTag_ = previous;
        // switchNodeFailed is reworded for the user, falling back to the fixed text when no
        // message came; any other code is shown as it came.
        if (failure->code() == FailureCode::switchNodeFailed) {
          service_.setFailure(MovaroFailure(FailureCode::switchNodeFailed,
                                            failure->message().isEmpty()
                                                ? u8(kSwitchAnswerBroken)
                                                : RuntimeTexts::switchNodeFailed(failure->message()),
                                            failure->detail()));
        } else {
          service_.setFailure(*failure);
        }
      }
    }
  } else {
    warn(u8("switchNode threw: ") + describeException(error));
    if (!newer) {
      service_.activeTag_ = previous;
      // Timeouts carry no detail; other exception types keep their description as detail.
      service_.setFailure(
          MovaroFailure(FailureCode::switchNodeFailed, u8(kSwitchAnswerBroken),
                        isTimeout(error) ? std::nullopt : std::optional(describeException(error))));
    }
  }
  service_.emitSnapshot();
  co_return false;
}

QCoro::Task<> ConnectionControl::reloadOnto(QString tag) {
  const auto alive = alive_.watch();
  // Thrown instead of returning, so selectNode treats it as a cancelled failure and neither logs
  // nor rolls back.
  const auto gone = [] { return MovaroFailure(FailureCode::cancelled); };
  // The running config may have gained the tag while this job waited in the queue; then a plain
  // switch is enough.
  if (kernelKnows(tag)) {
    co_await withTimeout(scheduler_, timings_.controlTimeout, platform_.switchNode(tag));
    co_return;
  }
  const std::int64_t removal = configSource_.removalGeneration();
  const PreparedConfig config = co_await configSource_.prepare(tag, std::nullopt);
  if (!alive || configSource_.removalGeneration() != removal) throw gone();
  const std::exception_ptr error =
      (co_await settle(withTimeout(scheduler_, timings_.controlTimeout, platform_.reload(config.configJson)))).error;
  if (!alive) throw gone();
  if (error) {
    const auto failure = asFailure(error);
    // Cancellations, switch failures and non-MovaroFailure errors pass through; any other code is
    // recast as switchNodeFailed with the same message and detail, so selectNode words it as a
    // switch failure.
    if (!failure || failure->code() == FailureCode::cancelled || failure->code() == FailureCode::switchNodeFailed) {
      std::rethrow_exception(error);
    }
    throw MovaroFailure(FailureCode::switchNodeFailed, failure->message(), failure->detail());
  }
  const QString fingerprint = co_await service_.fingerprints_.fingerprint(config.outboundsJson);
  if (!alive) throw gone();
  // Recorded only after the platform accepted the config; the node is switched only once the new
  // config runs and is saved.
  service_.runningFingerprint_ = fingerprint;
  service_.runningTagsKey_ = DefaultConnectionService::tagsKey(config.tags);
  service_.runningRulesSignature_ = config.rulesSignature;
  info(u8("reload: applied (user switch onto a node only in the new list)"));
  co_await saveRestoreConfig(config.configJson);
  if (!alive) throw gone();
  co_await withTimeout(scheduler_, timings_.controlTimeout, platform_.switchNode(tag));
}

QCoro::Task<bool> ConnectionControl::reconnectOnto(QString tag) {
  const auto alive = alive_.watch();
  info(u8("select: node not in running config, reconnecting onto the new list"));
  const bool stopped = co_await stopToReconnect();
  if (!alive || !stopped) co_return false;
  // pending counts as success, so selectNode returns true while the connect is still settling.
  const ConnectOutcome outcome = co_await service_.run_.connectRun(StartReason::user, tag);
  co_return outcome == ConnectOutcome::connected || outcome == ConnectOutcome::pending;
}

// ---------------------------------------------------------------------------------------------
// Routing mode

QCoro::Task<> ConnectionControl::setMode(RoutingMode mode) {
  const auto alive = alive_.watch();
  const RoutingMode previousWanted = wantedMode_;
  const RoutingMode previousEffective = effectiveMode_;
  // Both modes are set and saved for restore before the platform answers; the previous values are
  // kept for rollbackMode.
  wantedMode_ = mode;
  effectiveMode_ = mode;
  saveRestoreMode(mode);
  // When not connected, stopping or aborted, the mode is only stored; pushMode applies it on the
  // next coming up.
  if (service_.state_ != TunnelState::connected || disconnecting_ || service_.run_.aborted()) {
    service_.setFailure(std::nullopt);
    service_.emitSnapshot();
    co_return;
  }
  service_.emitSnapshot();
  const std::exception_ptr error =
      (co_await settle(withTimeout(scheduler_, timings_.controlTimeout, platform_.setMode(mode)))).error;
  if (!alive) co_return;
  if (!error) {
    service_.setFailure(std::nullopt);
    service_.emitSnapshot();
    co_return;
  }
  QString message = u8(kModeAnswerBroken);
  std::optional<QString> detail;
  if (const auto failure = asFailure(error)) {
    // A cancelled call neither rolls back nor throws, leaving the new mode recorded.
    if (failure->code() == FailureCode::cancelled) co_return;
    warn(failedLine("setMode failed: ", *failure, reasonOf(error)));
    if (!failure->message().isEmpty()) message = RuntimeTexts::setModeFailed(failure->message());
    detail = failure->detail();
  } else {
    warn(u8("setMode threw: ") + describeException(error));
    if (!isTimeout(error)) detail = describeException(error);
  }
  // Rolls back and shows the failure, then also throws it so the caller gets the same message and
  // detail.
  rollbackMode(previousWanted, previousEffective, message, detail);
  throw MovaroFailure(FailureCode::setModeFailed, message, detail);
}

void ConnectionControl::rollbackMode(RoutingMode wanted, RoutingMode effective, const QString& message,
                                     std::optional<QString> detail) {
  wantedMode_ = wanted;
  effectiveMode_ = effective;
  // Restores the stored wanted mode, undoing the save setMode made.
  saveRestoreMode(wanted);
  service_.setFailure(MovaroFailure(FailureCode::setModeFailed, message, std::move(detail)));
  service_.emitSnapshot();
}

QCoro::Task<> ConnectionControl::pushMode(int upCount) {
  const auto alive = alive_.watch();
  const RoutingMode wanted = wantedMode_;
  // Two tries with retryDelay between; each first checks the tunnel is still the same coming up
  // and connected, so a mode is never pushed into a later session.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (service_.upCount_ != upCount || service_.state_ != TunnelState::connected) co_return;
    const std::exception_ptr error =
        (co_await settle(withTimeout(scheduler_, timings_.controlTimeout, platform_.setMode(wanted)))).error;
    if (!alive) co_return;
    if (!error) {
      saveRestoreMode(wanted);
      co_return;
    }
    if (attempt == 1) {
      co_await scheduler_.delay(timings_.retryDelay);
      if (!alive) co_return;
      continue;
    }
    // After the second failure it gives up silently if the session or wanted mode changed;
    // otherwise only the effective mode falls back to rule, and resetEffectiveMode brings the
    // wanted mode back on the next up or down.
    if (service_.upCount_ != upCount || wantedMode_ != wanted) co_return;
    const auto failure = asFailure(error);
    const QString reason = failure ? failure->message() : describeException(error);
    effectiveMode_ = RoutingMode::rule;
    warn(u8("notice: ") + u8("分流模式「") + (wanted == RoutingMode::global ? u8("全局") : u8("智能")) + u8("」没能应用：") +
         reason + u8("，已回到规则模式。"));
    service_.emitSnapshot();
  }
}

}  // namespace movaro
