/*
 * Carries one connect through its steps for DefaultConnectionService and writes the service's
 * shared state directly. connectRun refuses overlapping transitions, bumps connectGen_ and, when a
 * deadline is configured, races a ConnectDeadline against runConnect through a shared Completer.
 * runConnectSteps checks liveness and the generation after each await. So a run that was
 * superseded, expired or destroyed returns without touching newer state. Attempt completions are
 * queued and flushed later, so that waiters wake only after the failure and snapshot are in place.
 */
#include "core/runtime/connect_run.h"

#include <QStringList>

#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "core/async/settle.h"
#include "core/async/with_timeout.h"
#include "core/contracts/monotonic_clock.h"
#include "core/contracts/runtime/clock_calibrator.h"
#include "core/contracts/runtime/connection_config_source.h"
#include "core/contracts/tunnel_platform.h"
#include "core/diag/diagnostic_log.h"
#include "core/model/apple_text.h"
#include "core/model/user_messages.h"
#include "core/runtime/auto_reconnect.h"
#include "core/runtime/default_connection_service.h"
#include "core/runtime/outbounds_fingerprint.h"
#include "core/runtime/runtime_texts.h"
#include "core/storage/key_value_store.h"

namespace movaro {

namespace {

QString u8(const char* text) { return QString::fromUtf8(text); }

// Truncates: 59.9 s shows as "59".
QString seconds(std::chrono::microseconds duration) {
  return QString::number(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

const QString kStartFailedText = QString::fromUtf8("隧道没能启动，原因见诊断日志。");

}  // namespace

ConnectRun::ConnectRun(DefaultConnectionService& service) : ConnectionConcern(service) {}

QCoro::Task<ConnectOutcome> ConnectRun::connectRun(StartReason reason, std::optional<QString> targetTag) {
  // Once the tunnel is reported down the page shows it off while the stop's run still ends: a
  // user's connect then waits for that run rather than being lost; a stop asked meanwhile wins.
  const ConnectionControl& control = service_.control_;
  // A user connect during the tail of a stop waits for that stop's run instead of being ignored.
  if (reason == StartReason::user && control.disconnecting() && control.pendingDisconnect() &&
      service_.state_ == TunnelState::disconnected && !connecting_ && !attempt_) {
    const auto alive = alive_.watch();
    const int asked = control.disconnectAsks();
    co_await settle(*control.pendingDisconnect());
    // A changed disconnectAsks count means a new stop was asked while waiting, and that stop wins.
    if (!alive || control.disconnectAsks() != asked) co_return ConnectOutcome::ignored;
  }
  if (connecting_ || control.disconnecting() || attempt_) co_return ConnectOutcome::ignored;
  // A tunnel that is up, or still moving without an abort behind it, refuses a connect.
  if (!(service_.state_ == TunnelState::disconnected ||
        (aborted_ && service_.state_ != TunnelState::connected))) {
    co_return ConnectOutcome::ignored;
  }
  // Anything that later bumps connectGen_ (expire, supersede, a newer run) supersedes this run.
  const int generation = ++connectGen_;
  // With no deadline configured there is nothing to race, so the run's outcome is returned
  // directly.
  if (!timings_.connectDeadline) co_return co_await runConnect(reason, generation, targetTag, nullptr);

  // Completed by whichever reports first, the expiry (failed) or raceDeadline; later completions
  // change nothing.
  auto first = std::make_shared<Completer<ConnectOutcome>>();
  cancelDeadline();
  auto deadline = std::make_shared<ConnectDeadline>(
      scheduler_, clock_, *timings_.connectDeadline, [this, alive = alive_.watch(), generation, reason, first] {
        if (!alive) return;
        if (expire(generation, reason)) first->complete(ConnectOutcome::failed);
      });
  deadline->arm();
  deadline_ = deadline;
  const SharedFuture<ConnectOutcome> outcome = first->future();
  // Detached, so the caller waits only on first and can be answered by the expiry while the run
  // continues.
  detach(raceDeadline(reason, generation, std::move(targetTag), deadline, first));
  co_return co_await outcome;
}

QCoro::Task<> ConnectRun::raceDeadline(StartReason reason, int generation, std::optional<QString> targetTag,
                                       std::shared_ptr<ConnectDeadline> deadline,
                                       std::shared_ptr<Completer<ConnectOutcome>> first) {
  const auto alive = alive_.watch();
  auto [outcome, error] = co_await settle(runConnect(reason, generation, std::move(targetTag), deadline));
  // A pending outcome leaves the deadline running so it can still fail a tunnel that never comes
  // up. The identity check keeps a newer run's deadline from being cancelled.
  if (alive && outcome && *outcome != ConnectOutcome::pending && deadline_ == deadline) cancelDeadline();
  if (error) {
    first->fail(error);
  } else {
    first->complete(*outcome);
  }
}

QCoro::Task<ConnectOutcome> ConnectRun::runConnect(StartReason reason, int generation,
                                                   std::optional<QString> targetTag,
                                                   std::shared_ptr<ConnectDeadline> deadline) {
  const auto alive = alive_.watch();
  auto [outcome, error] =
      co_await settle(runConnectSteps(reason, generation, std::move(targetTag), std::move(deadline)));
  // Only the current generation clears connecting_; a superseded run leaves the flag to the newer
  // one.
  if (alive && connectGen_ == generation) {
    connecting_ = false;
    service_.emitSnapshot();
  }
  if (error) std::rethrow_exception(error);
  co_return *outcome;
}

// A cancellation becomes abort and a MovaroFailure passes through as it is. Anything else is
// wrapped by otherwise, using the exception's description.
ConnectOutcome ConnectRun::failFromError(std::exception_ptr error, StartReason reason,
                                         const std::function<MovaroFailure(const QString&)>& otherwise) {
  try {
    std::rethrow_exception(error);
  } catch (const MovaroFailure& failure) {
    if (failure.code() == FailureCode::cancelled) return abort(reason);
    return fail(failure, reason);
  } catch (...) {
    return fail(otherwise(describeException(std::current_exception())), reason);
  }
}

QCoro::Task<ConnectOutcome> ConnectRun::runConnectSteps(StartReason reason, int generation,
                                                        std::optional<QString> targetTag,
                                                        std::shared_ptr<ConnectDeadline> deadline) {
  const auto alive = alive_.watch();
  constexpr ConnectOutcome kGone = ConnectOutcome::aborted;
  const auto superseded = [this, generation] { return connectGen_ != generation; };
  const auto supersededOutcome = [this, generation, reason] {
    // expiredGen_ tells a deadline expiry, already reported as a failure by expire, apart from
    // other supersession, which counts as an abort.
    return expiredGen_ == generation ? ConnectOutcome::failed : abort(reason);
  };

  // 1. Open the run.
  connecting_ = true;
  // While an earlier attempt is still aborted, expectDown_ stays as expire set it. Step 12 clears
  // it once that attempt has settled.
  if (!aborted_) service_.expectDown_ = false;
  service_.stopUnconfirmed_ = false;
  // Captured now, so steps 9 and 10 can tell that a subscription was removed during the awaits.
  const std::int64_t removalGeneration = configSource_.removalGeneration();
  service_.setFailure(std::nullopt);
  service_.setNote(std::nullopt);
  // Any connect that is not itself a reconnect ends a reconnect episode.
  if (reason != StartReason::autoReconnect) service_.drops_.endReconnect(true);
  service_.emitSnapshot();
  info(u8("connect: begin (") + toName(reason) + u8(")"));

  // 2. A user's connect clears the reconnect guard.
  if (reason == StartReason::user) {
    co_await service_.drops_.noteUserAction();
    // kGone means this concern was destroyed, so nothing of it may be touched after this point.
    if (!alive) co_return kGone;
  }

  // 3-4. The network.
  const bool network = co_await networkAvailable();
  if (!alive) co_return kGone;
  if (superseded()) co_return supersededOutcome();
  if (!network) {
    co_return fail(MovaroFailure(FailureCode::noNetwork, u8("当前没有可用网络，请检查 Wi‑Fi 或蜂窝数据后再连接。")),
                   reason);
  }

  // 5. The target.
  const std::optional<QString> target = targetTag ? targetTag : configSource_.subscriptions().connectionTarget();
  // An explicit tag wins over the subscriptions' current target.
  if (!target) co_return fail(MovaroFailure(FailureCode::noConnectionTarget, u8("先添加订阅并选择一条线路")), reason);

  // 6. Consent and helper: the deadline waits while the platform asks the user.
  if (deadline && !aborted_ && !pendingStart_) {
    // Only prepare is excluded from the budget. resume does nothing if the deadline expired or was
    // cancelled meanwhile.
    deadline->pause();
    const std::exception_ptr error = (co_await settle(platform_.prepare(service_.tunnelMethod_()))).error;
    if (!alive) co_return kGone;
    deadline->resume();
    if (error) {
      // The supersession check comes first, so a stale run's failure is never shown.
      if (superseded()) co_return supersededOutcome();
      co_return failFromError(error, reason, [](const QString& text) {
        return MovaroFailure(FailureCode::platformCallFailed, QString(), u8("prepare: ") + text);
      });
    }
    if (superseded()) co_return supersededOutcome();
  }

  // 7. The configuration.
  auto [config, configError] = co_await settle(configSource_.prepare(target, std::nullopt));
  if (!alive) co_return kGone;
  if (configError) {
    if (superseded()) co_return supersededOutcome();
    co_return failFromError(configError, reason, [](const QString& text) {
      return MovaroFailure(FailureCode::unknown, QString(), text);
    });
  }
  if (!config->rulesetsReady) warn(u8("notice: 分流规则集未就绪，本次所有流量都走线路。"));

  // 8. The clock.
  {
    // Calibration errors are only logged; a connect proceeds with whatever offset there is.
    const std::exception_ptr error = (co_await settle(calibrator_.ensureCalibrated())).error;
    if (!alive) co_return kGone;
    if (error) warn(u8("clock calibration threw: ") + describeException(error));
  }
  if (superseded()) co_return supersededOutcome();

  // 9. A subscription removed meanwhile.
  if (configSource_.removalGeneration() != removalGeneration) {
    info(u8("connect: abandoned (subscription removed meanwhile)"));
    // A removed subscription aborts rather than fails, so no failure is set for it.
    co_return abort(reason);
  }

  // 10. Rebuild when the rules or the clock offset changed while preparing.
  const bool rulesChanged = configSource_.currentRulesSignature() != config->rulesSignature;
  // A clock change matters only on platforms that honour the offset.
  const bool clockChanged = capabilities_.honoursClockOffset && calibrator_.offsetMs() != config->clockOffsetMs;
  if (rulesChanged || clockChanged) {
    // If the rebuild fails, the first configuration is kept.
    auto [rebuilt, error] = co_await settle(configSource_.prepare(target, std::nullopt));
    if (!alive) co_return kGone;
    if (error) {
      warn(u8("connect: rebuild with new ") + (rulesChanged ? u8("rules") : u8("clock offset")) +
           u8(" failed, keep previous: ") + describeException(error));
    } else {
      config = std::move(rebuilt);
    }
  }
  if (superseded()) co_return supersededOutcome();
  // Checked again because the rebuild awaited.
  if (configSource_.removalGeneration() != removalGeneration) co_return abort(reason);

  // 11. Fingerprint and a fresh log period.
  const QString fingerprint = co_await service_.fingerprints_.fingerprint(config->outboundsJson);
  if (!alive) co_return kGone;
  {
    const std::exception_ptr error = (co_await settle(log_.rotateForNewConnection())).error;
    if (!alive) co_return kGone;
    if (error) warn(u8("rotate diagnostics failed: ") + describeException(error));
  }
  if (superseded()) co_return supersededOutcome();

  // 12. An abandoned start first settles.
  if (aborted_ || pendingStart_) {
    // A previous platform start that is still outstanding, or an aborted tunnel still up, must
    // settle before a new start is sent.
    co_await settleAbortedStart(superseded);
    if (!alive) co_return kGone;
    if (superseded()) co_return supersededOutcome();
    if (aborted_) {
      info(u8("connect: the aborted attempt is settled, starting anew"));
      aborted_ = false;
      service_.expectDown_ = false;
    }
  }

  // 13. What the tunnel will run.
  service_.runningFingerprint_ = fingerprint;
  // No await lies between the last supersession check and these writes, so a stale run never
  // overwrites them.
  service_.runningTagsKey_ = DefaultConnectionService::tagsKey(config->tags);
  service_.runningRulesSignature_ = config->rulesSignature;

  // 14. The attempt.
  const auto attempt =
      std::make_shared<ConnectAttempt>(service_.tunnelMethod_(), reason, clock_.elapsed(), config->targetTag);
  attempt_ = attempt;
  service_.emitSnapshot();

  // 15. The platform's start.
  TunnelStartRequest request;
  request.config = config->configJson;
  request.reason = reason;
  request.method = attempt->method;
  // Without a calibrated offset the platform is given 0.
  request.clockOffsetMs = calibrator_.offsetMs().value_or(0);
  const auto call =
      SharedFuture<void>::fromTask(withTimeout(scheduler_, timings_.startTimeout, platform_.start(std::move(request))));
  Completer<void> settled;
  // Lets a later connect wait for this start call to return, even after this attempt was
  // abandoned.
  pendingStart_ = settled.future();
  // The id keeps an older tracker from clearing a newer start's pendingStart_.
  detach(trackStart(call, std::move(settled), ++pendingStartId_));
  {
    const std::exception_ptr error = (co_await settle(call)).error;
    if (!alive) co_return kGone;
    // A start that is slow to be accepted is not a failure: polling goes on, and upTimeout or the
    // deadline decides.
    if (error && isTimeout(error)) {
      warn(u8("start: not accepted within ") + seconds(timings_.startTimeout) + u8("s; keep polling"));
    } else if (error) {
      if (superseded()) co_return supersededOutcome();
      // The start threw, but status reports already brought the tunnel up and completed the
      // attempt, so the connect stands.
      if (service_.state_ == TunnelState::connected && attempt->done()) {
        warn(u8("start threw after the tunnel came up: ") + describeException(error));
        co_return ConnectOutcome::connected;
      }
      // Cleared only if no newer attempt replaced it.
      if (attempt_ == attempt) attempt_.reset();
      attempt->complete(ConnectOutcome::failed);
      co_return failFromError(error, reason, [](const QString& text) {
        return MovaroFailure(FailureCode::tunnelStartFailed, kStartFailedText, text);
      });
    }
  }

  // 16. Accepted.
  if (superseded()) co_return supersededOutcome();
  // Reports from queries up to this sequence number predate acceptance and are ignored by
  // maybeFailAttempt.
  attempt->accept(service_.querySeq_, clock_.elapsed());
  connecting_ = false;
  service_.emitSnapshot();
  // Polls at once instead of waiting for the next scheduled status query.
  if (attempt_ == attempt && !attempt->done()) detach(service_.queryAndApply(Duration(0)));

  // 17. Wait for the status reports to bring it up.
  auto [outcome, error] =
      co_await settle(withTimeout(scheduler_, timings_.upTimeout, attempt->outcome().get()));
  // The attempt's outcome comes from status handling elsewhere; errors other than a timeout
  // propagate to raceDeadline.
  if (!error) co_return *outcome;
  if (!isTimeout(error)) std::rethrow_exception(error);
  if (!alive) co_return kGone;
  warn(u8("connect: still not up after ") + seconds(timings_.upTimeout) + u8("s"));
  // pending leaves the attempt open; with a deadline, raceDeadline keeps it running.
  co_return ConnectOutcome::pending;
}

QCoro::Task<> ConnectRun::trackStart(SharedFuture<void> call, Completer<void> done, std::uint64_t id) {
  const auto alive = alive_.watch();
  co_await settle(std::move(call));
  // Cleared before anyone waiting for it wakes up.
  if (alive && pendingStartId_ == id) pendingStart_.reset();
  // Completed even when the concern is gone, so anyone waiting on pendingStart_ still wakes.
  done.complete();
}

QCoro::Task<bool> ConnectRun::networkAvailable() {
  const auto [network, error] =
      co_await settle(withTimeout(scheduler_, timings_.networkTimeout, platform_.currentNetwork()));
  // A platform that cannot tell lets the connect try.
  co_return error || network->kind != NetworkKind::none;
}

void ConnectRun::maybeFailAttempt(const TunnelStatusReport& report, int query) {
  // Expects attempt_ to be set. A down report within acceptGrace of acceptance is ignored unless
  // connecting was seen.
  const AttemptPtr attempt = attempt_;
  if (!attempt->accepted || query <= attempt->acceptedQuery) return;
  // Until then a down report is the platform not having caught up yet.
  if (!attempt->sawConnecting && clock_.elapsed() - attempt->acceptedAt <= timings_.acceptGrace) return;
  attempt_.reset();
  // Queued rather than completed here, so waiters wake only when the queue is flushed.
  completeLater(attempt, ConnectOutcome::failed);
  fail(startFailure(report.lastError), attempt->reason);
}

// Kernel fatals keep their detail under a reworded sentence. Generic start errors become
// tunnelStartFailed with the original message as detail, and any other code passes through
// unchanged.
MovaroFailure ConnectRun::startFailure(const std::optional<MovaroFailure>& lastError) {
  if (!lastError) return MovaroFailure(FailureCode::tunnelStartFailed, kStartFailedText);
  switch (lastError->code()) {
    case FailureCode::kernelFatal:
    case FailureCode::kernelFatalInBackground:
      return MovaroFailure(FailureCode::kernelFatal, fatalSentence(*lastError, false), lastError->detail());
    case FailureCode::tunnelStartFailed:
    case FailureCode::tunnelDroppedBySystem:
    case FailureCode::platformCallFailed:
    case FailureCode::unknown:
      return MovaroFailure(FailureCode::tunnelStartFailed, kStartFailedText, lastError->message());
    default:
      return *lastError;
  }
}

QString ConnectRun::fatalSentence(const MovaroFailure& failure, bool background) {
  const QString text = AppleText::trimWhitespacesAndNewlines(failure.message());
  // A message that already has this prefix is used whole; an empty one gets a fallback reason.
  if (text.startsWith(u8("隧道"))) return text;
  const QString reason = text.isEmpty() ? u8("未知原因") : text;
  return background ? RuntimeTexts::kernelFatalInBackground(reason) : RuntimeTexts::kernelFatal(reason);
}

bool ConnectRun::expire(int generation, StartReason reason) {
  deadline_.reset();
  // Nothing expires for a superseded run, or for a tunnel that came up without an abort behind it.
  if (generation != connectGen_ || (service_.wasUp_ && !aborted_)) return false;
  if (attempt_ ? attempt_->done() : !connecting_) return false;
  // Read before attempt_ is reset below.
  const QString stuck = stuckAt();
  const TunnelMethod method = attempt_ ? attempt_->method : service_.tunnelMethod_();
  const std::optional<ForeignTunnelNotice> foreign = attempt_ ? attempt_->foreignTunnel : std::nullopt;
  const std::optional<QString> phase = attempt_ ? attempt_->phase : std::nullopt;
  expiredGen_ = generation;
  // Marks this generation as expired, so runConnectSteps returns failed, and supersedes it.
  ++connectGen_;
  connecting_ = false;
  if (const AttemptPtr attempt = attempt_) {
    attempt_.reset();
    completeLater(attempt, ConnectOutcome::failed);
    // The platform start is aborted, and its later down report is expected rather than taken as a
    // drop.
    aborted_ = true;
    service_.expectDown_ = true;
    detach(abortStart());
  }
  const QString deadlineText = u8("deadline ") + seconds(*timings_.connectDeadline) + u8("s; ") + stuck;
  // A foreign tunnel seen by the attempt is reported as another VPN, not as a timeout.
  if (foreign) {
    fail(MovaroFailure(FailureCode::otherVpnActive, foreign->message,
                       deadlineText + u8("; ") + foreign->detail.value_or(u8("foreign tunnel"))),
         reason);
  } else {
    fail(MovaroFailure(FailureCode::connectTimeout, connectTimeoutText(method, phase), deadlineText), reason);
  }
  service_.emitSnapshot();
  // Flushed last, so waiters on the attempt see the failure and snapshot already set.
  flushCompletions();
  return true;
}

QString ConnectRun::stuckAt() const {
  const auto stateName = [](const std::optional<TunnelState>& state) {
    return state ? toName(*state) : u8("none");
  };
  if (!attempt_) {
    return pendingStart_ ? u8("stuck at: waiting for the previously aborted start to return")
                         : u8("stuck at: preparing (config / clock calibration not finished)");
  }
  const Duration now = clock_.elapsed();
  if (!attempt_->accepted) {
    return u8("stuck at: start sent ") + seconds(now - attempt_->startedAt) +
           u8("s ago and not returned yet (last status ") + stateName(attempt_->lastState) + u8(")");
  }
  const QString phasePart = attempt_->phase ? u8(" (phase ") + *attempt_->phase + u8(")") : QString();
  // With a known state and fewer than 3 unanswered queries in a row, the platform is taken to be
  // answering but stuck.
  if (attempt_->lastState && attempt_->unanswered < 3) {
    return u8("stuck at: start accepted ") + seconds(now - attempt_->acceptedAt) +
           u8("s ago, platform keeps reporting ") + toName(*attempt_->lastState) + phasePart;
  }
  return u8("stuck at: start accepted ") + seconds(now - attempt_->acceptedAt) + u8("s ago, status unanswered (") +
         QString::number(attempt_->unanswered) + u8(" in a row; last status ") + stateName(attempt_->lastState) +
         u8(")") + phasePart;
}

QString ConnectRun::connectTimeoutText(TunnelMethod method, const std::optional<QString>& phase) const {
  constexpr int kSeconds = 60;
  switch (capabilities_.kind) {
    case PlatformKind::macos:
      return RuntimeTexts::connectTimeoutMac(kSeconds);
    case PlatformKind::windows:
      if (method == TunnelMethod::quick) return RuntimeTexts::connectTimeout(kSeconds);
      // The phase chooses the adapter text only for the non-quick method on Windows.
      return phase == u8("create-adapter") ? RuntimeTexts::connectTimeoutWindowsTunAdapter(kSeconds)
                                           : RuntimeTexts::connectTimeoutWindowsTun(kSeconds);
    case PlatformKind::android:
    case PlatformKind::fake:
      break;
  }
  return RuntimeTexts::connectTimeout(kSeconds);
}

QCoro::Task<> ConnectRun::abortStart() {
  const auto alive = alive_.watch();
  info(u8("abortStart: sending"));
  // The platform answers whether an abort was sent; errors and timeouts are only logged.
  auto [sent, error] = co_await settle(withTimeout(scheduler_, timings_.stopTimeout, platform_.abortStart()));
  if (!alive) co_return;
  if (error) {
    warn(u8("abortStart failed: ") + describeException(error));
  } else {
    info(u8("abortStart: ") + (*sent ? u8("sent") : u8("not sent")));
  }
}

QCoro::Task<> ConnectRun::settleAbortedStart(std::function<bool()> superseded) {
  const auto alive = alive_.watch();
  if (pendingStart_) {
    info(u8("connect: waiting for the aborted start to return"));
    const SharedFuture<void> pending = *pendingStart_;
    // This is the start call's own future from step 15, completed by trackStart whatever the
    // call's result.
    co_await pending;
    if (!alive) co_return;
  }
  if (aborted_ && service_.wasUp_) {
    info(u8("connect: waiting for the aborted tunnel to go down"));
    const Duration until = clock_.elapsed() + timings_.stopTimeout;
    // Polls every pollInterval until the tunnel is down, the run is superseded, or stopTimeout has
    // passed.
    while (!superseded() && aborted_ && service_.wasUp_ && clock_.elapsed() < until) {
      co_await scheduler_.delay(timings_.pollInterval);
      if (!alive) co_return;
      co_await service_.queryAndApply(Duration(0));
      if (!alive) co_return;
    }
  }
  if (!superseded() && aborted_ && service_.wasUp_) {
    warn(u8("connect: the aborted tunnel is still up after ") + seconds(timings_.stopTimeout) + u8("s; taking it over"));
    // The next connected report then counts as the tunnel coming up for the new attempt.
    service_.wasUp_ = false;
  }
}

// If the stop is refused while the tunnel is up, the aborted tunnel is adopted as the current one
// rather than fought.
QCoro::Task<> ConnectRun::stopAbortedTunnel() {
  const auto alive = alive_.watch();
  const auto [accepted, error] =
      co_await settle(withTimeout(scheduler_, timings_.stopTimeout, platform_.stop(StopReason::user)));
  if (!alive) co_return;
  if (error) warn(u8("stop of the aborted tunnel threw: ") + describeException(error));
  if (accepted.value_or(false)) {
    info(u8("stop of the aborted tunnel: accepted"));
    detach(service_.queryAndApply(Duration(0)));
    co_return;
  }
  if (aborted_ && service_.state_ == TunnelState::connected) {
    warn(u8("stop of the aborted tunnel: not accepted; treating the tunnel as up"));
    aborted_ = false;
    service_.expectDown_ = false;
    service_.wasUp_ = false;
    service_.emitSnapshot();
  }
}

void ConnectRun::settleAbort(bool wasUpBefore) {
  aborted_ = false;
  // expectDown_ stays set when the tunnel had been up before or a disconnect is under way.
  if (!wasUpBefore && !service_.control_.disconnecting()) service_.expectDown_ = false;
  info(u8("connect deadline: the aborted attempt is settled (tunnel down)"));
}

ConnectOutcome ConnectRun::fail(const MovaroFailure& failure, StartReason reason) {
  service_.setFailure(failure);
  warn(u8("connect failed: ") + toName(failure.code()) + u8(" ") + failure.message() +
       (failure.detail() ? u8(" (") + *failure.detail() + u8(")") : QString()));
  noteConflictingApps(failure);
  // During a reconnect episode, the failure code decides whether the next try is scheduled with
  // Duration(0) or the episode ends.
  if (reason == StartReason::autoReconnect && service_.drops_.reconnecting()) {
    if (continuesAutoReconnectAfter(failure)) {
      service_.drops_.scheduleReconnect(Duration(0));
    } else {
      info(u8("auto-reconnect: stop (") + toName(failure.code()) + u8(")"));
      service_.drops_.endReconnect(true);
    }
  }
  return ConnectOutcome::failed;
}

ConnectOutcome ConnectRun::abort(StartReason reason) {
  // An episode that is waiting for its next try is left alone; only an abandoned active attempt
  // ends it.
  if (reason == StartReason::autoReconnect && service_.drops_.reconnecting() && !service_.drops_.waiting()) {
    info(u8("auto-reconnect: attempt abandoned, stand down"));
    service_.drops_.endReconnect(true);
    service_.emitSnapshot();
  }
  return ConnectOutcome::aborted;
}

void ConnectRun::noteConflictingApps(const MovaroFailure& failure) {
  // Only these codes can stem from other software on the device, so only they ask which
  // conflicting apps are running.
  switch (failure.code()) {
    case FailureCode::connectTimeout:
    case FailureCode::tunnelStartFailed:
    case FailureCode::kernelFatal:
    case FailureCode::localPortInUse:
    case FailureCode::helperNoAnswer:
    case FailureCode::platformCallFailed:
    case FailureCode::unknown:
      // The serial is captured now, so the answer extends only this exact failure.
      detach(askConflictingApps(service_.failureSerial_));
      break;
    default:
      break;
  }
}

QCoro::Task<> ConnectRun::askConflictingApps(std::uint64_t failureSerial) {
  const auto alive = alive_.watch();
  const auto [answer, error] =
      co_await settle(withTimeout(scheduler_, timings_.statusTimeout, platform_.conflictingApps()));
  if (!alive) co_return;
  if (error) {
    warn(u8("conflicting apps: not answered (") + describeException(error) + u8(")"));
    co_return;
  }
  const QStringList& apps = *answer;
  // Only the very failure that asked is extended; a newer one, even an equal one, is left alone.
  if (apps.isEmpty() || !service_.failure_ || service_.failureSerial_ != failureSerial) co_return;
  const MovaroFailure old = *service_.failure_;
  // With several apps, the first one is named and a suffix marks the others.
  const QString name = apps.size() == 1 ? apps.first() : apps.first() + u8(" 等");
  QString base = AppleText::trimWhitespacesAndNewlines(old.message());
  if (base.isEmpty()) base = DefaultUserFacingMessages().defaultMessage(old.code());
  // A message without terminal punctuation gets a full stop before the conflict sentence is
  // appended.
  static const QStringList kEnds{u8("。"), u8("！"), u8("？"), u8("."), u8("!"), u8("?")};
  if (std::none_of(kEnds.begin(), kEnds.end(), [&base](const QString& end) { return base.endsWith(end); })) {
    base += u8("。");
  }
  info(u8("connect failed: conflicting apps running: ") + apps.join(u8(", ")));
  service_.setFailure(MovaroFailure(old.code(), base + RuntimeTexts::conflictRunning(name),
                                    (old.detail() ? *old.detail() + u8("; ") : QString()) +
                                        u8("conflicting apps: ") + apps.join(u8(", "))));
  service_.emitSnapshot();
}

void ConnectRun::supersede() {
  // Only a run still in its preparing steps is superseded; an accepted attempt is untouched.
  if (connecting_) {
    ++connectGen_;
    connecting_ = false;
  }
}

void ConnectRun::cancelDeadline() {
  if (deadline_) deadline_->cancel();
  deadline_.reset();
}

// Completion is deferred to flushCompletions, so state is updated before waiters run.
void ConnectRun::completeLater(const AttemptPtr& attempt, ConnectOutcome outcome) {
  completions_.emplace_back(attempt, outcome);
}

void ConnectRun::flushCompletions() {
  // The list is swapped out first, so entries added while completing land in the new list rather
  // than the one being iterated.
  auto due = std::exchange(completions_, {});
  for (auto& [attempt, outcome] : due) attempt->complete(outcome);
}

}  // namespace movaro
