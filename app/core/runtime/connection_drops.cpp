/*
 * Turns a report that the tunnel went down after being up into a logged verdict, a note or failure
 * on the owning service, and possibly an automatic reconnect episode. onDropped clears the
 * service's connected state, treats any down that follows a requested or unconfirmed stop as
 * expected, then classifies the error, describes it through describeDrop and hands over to
 * scheduleReconnect. Each try waits on a single-shot timer; when it fires, fireReconnect rechecks
 * the service's state and admitReconnect asks the persistent guard before starting a connect. The
 * episode counter ties every timer and coroutine to its own episode, so endReconnect, by bumping
 * it, disarms anything left over.
 */
#include "core/runtime/connection_drops.h"

#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "core/async/settle.h"
#include "core/contracts/runtime/connection_config_source.h"
#include "core/diag/diagnostic_log.h"
#include "core/runtime/auto_reconnect.h"
#include "core/runtime/default_connection_service.h"
#include "core/runtime/runtime_texts.h"
#include "core/storage/key_value_store.h"

namespace movaro {

namespace {

QString u8(const char* text) { return QString::fromUtf8(text); }

const QString kAutoReconnectKey = QStringLiteral("movaro.network.autoReconnect");
const char* const kSuspendedSentence = "已暂停自动重连：隧道在短时间内被系统反复中断。请手动重新连接。";
// The episode's try budget follows the length of the policy's delay table: three tries with the 5,
// 15 and 45 s delays.
constexpr int kTriesPerEpisode = static_cast<int>(std::size(AutoReconnectPolicy::kDelays));

// Truncates toward zero, so 1.9 s prints as 1.
QString wholeSeconds(std::chrono::microseconds duration) {
  return QString::number(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// Kinds other than kernelFatal and helperExited all become the generic dropped hint of the
// incident.
DropKindHint hintOf(DropKind kind) {
  switch (kind) {
    case DropKind::kernelFatal:
      return DropKindHint::kernelFatal;
    case DropKind::helperExited:
      return DropKindHint::helperExited;
    default:
      return DropKindHint::dropped;
  }
}

}  // namespace

ConnectionDrops::ConnectionDrops(DefaultConnectionService& service, Scheduler& scheduler, KeyValueStore& store)
    : service_(service), scheduler_(scheduler), store_(store), guard_(store) {}

void ConnectionDrops::onDropped(const TunnelStatusReport& report, Duration gap) {
  std::optional<Duration> ranFor;
  // Taken before clearConnectedState resets connectedSince_; without a start time the note gets no
  // run-time suffix.
  if (service_.connectedSince_) ranFor = scheduler_.now() - *service_.connectedSince_;
  service_.clearConnectedState();
  // An unconfirmed stop still owns the down that it caused later, whatever error comes with it.
  if (service_.expectDown_ || service_.stopUnconfirmed_) {
    // Both flags are cleared so that the next unexpected down counts as a real drop.
    service_.expectDown_ = false;
    service_.stopUnconfirmed_ = false;
    service_.info(u8("tunnel down (requested)"));
    return;
  }
  const DropVerdict verdict = DropVerdict::classify(report.lastError);
  const auto& error = report.lastError;
  service_.info(u8("tunnel down: ") + toName(verdict.kind) +
       (error ? u8(" ") + toName(error->code()) + u8(" ") + error->message() : QString()));
  // A runtime failure from while the tunnel was up gives way to what describeDrop leaves for this
  // drop.
  if (service_.failure_) {
    service_.info(u8("drop clears an earlier runtime error: ") + toName(service_.failure_->code()));
    service_.setFailure(std::nullopt);
  }
  // The app counts as in the background when the service's foreground flag is off at the moment of
  // the drop.
  describeDrop(error, !service_.foreground_, ranFor);
  // Kinds whose verdict does not reconnect stop here, after their note or failure is left.
  if (!verdict.reconnects()) return;
  // The incident is only published when heartbeats were close enough to trust: a 2 s gap publishes
  // it, a 4 s gap does not, and scheduleReconnect then ends the episode.
  if (gap <= AutoReconnectPolicy::kMaxGap) service_.incident(TunnelDroppedIncident{hintOf(verdict.kind)});
  scheduleReconnect(gap);
}

// Revoked, helper-exit and plain drops replace the note and append the run time; suspension
// appends its sentence to any note already there; kernelFatal becomes a failure instead;
// intentional drops leave nothing. The service also calls this for a down it finds at cold start,
// with background true and no run time.
void ConnectionDrops::describeDrop(const std::optional<MovaroFailure>& error, bool background,
                                            std::optional<Duration> ranFor) {
  const QString suffix = ranFor ? RuntimeTexts::ranFor(*ranFor) : QString();
  switch (DropVerdict::classify(error).kind) {
    case DropKind::intentional:
      return;
    case DropKind::revoked:
      service_.setNote(u8("VPN 权限被其他应用接管，这期间流量没有走代理。") + suffix);
      return;
    case DropKind::suspendedByPlatform:
      appendNote(u8(kSuspendedSentence));
      return;
    case DropKind::kernelFatal: {
      // Either the caller's background flag or an error that already carries the background code
      // selects the background variant.
      const bool inBackground = background || error->code() == FailureCode::kernelFatalInBackground;
      service_.setFailure(
          MovaroFailure(inBackground ? FailureCode::kernelFatalInBackground : FailureCode::kernelFatal,
                        ConnectRun::fatalSentence(*error, inBackground), error->detail()));
      return;
    }
    case DropKind::helperExited:
      if (error->code() == FailureCode::coreKilled) {
        service_.setNote(u8("连接服务的内核被其他程序结束了，已自动断开。请重新连接。") + suffix);
      } else if (error->code() == FailureCode::coreCrashed) {
        service_.setNote(u8("连接服务的内核意外退出了，已自动断开。请重新连接；一直这样请到诊断日志里看详情。") + suffix);
      } else {
        service_.setNote(u8("连接服务意外退出，这期间流量没有走代理。") + suffix);
      }
      return;
    case DropKind::dropped:
      service_.setNote(u8("上次连接被系统断开，这期间流量没有走代理。") + suffix);
      return;
  }
}

void ConnectionDrops::appendNote(const QString& sentence) {
  // A newline joins only a non-empty existing note: note "A" becomes "A\nS", while an absent or
  // empty note becomes just "S".
  service_.setNote(service_.note_ && !service_.note_->isEmpty() ? *service_.note_ + u'\n' + sentence : sentence);
}

bool ConnectionDrops::autoReconnectEnabled() const {
  // An unset preference counts as enabled.
  return store_.getBool(kAutoReconnectKey).value_or(true);
}

// Stops on either a recorded failure while the plan is blocked or no subscription target to
// connect to, logging which one applied.
bool ConnectionDrops::mayStillReconnect() {
  if (service_.failure_ && service_.planBlocked_()) {
    service_.info(u8("auto-reconnect: plan expired / exhausted, stop"));
    return false;
  }
  if (!service_.configSource_.subscriptions().connectionTarget()) {
    service_.info(u8("auto-reconnect: no connection target, stop"));
    return false;
  }
  return true;
}

void ConnectionDrops::scheduleReconnect(Duration gap) {
  // Checks run in order: preference, heartbeat gap, a try already queued, service conditions, then
  // the try budget.
  if (!autoReconnectEnabled()) {
    service_.info(u8("auto-reconnect: disabled by preference"));
    endReconnect();
    return;
  }
  if (gap > AutoReconnectPolicy::kMaxGap) {
    service_.info(u8("auto-reconnect: heartbeat gap ") +
         QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()) +
         u8("ms, we did not see what happened; not reconnecting"));
    endReconnect();
    return;
  }
  // An active timer means a try is already queued for this episode, so a repeated drop does not
  // add a second one.
  if (timer_.isActive()) return;
  if (!mayStillReconnect()) {
    endReconnect();
    return;
  }
  // tries_ survives endReconnect(false) when the tunnel comes up, so an up and a drop before
  // noteStable resets it spend the same budget; the drop after the third try gives up.
  if (tries_ >= kTriesPerEpisode) {
    giveUp(u8("tried ") + QString::number(kTriesPerEpisode) + u8(" times"));
    return;
  }
  // The delay is indexed before the increment: attempt 1 waits kDelays[0] = 5 s, attempt 2 waits
  // 15 s, attempt 3 waits 45 s.
  const Duration delay = AutoReconnectPolicy::kDelays[tries_];
  const int attempt = ++tries_;
  reconnecting_ = true;
  // Published in the snapshot as the attempt number and the instant it is due.
  wait_ = ReconnectWait{attempt, scheduler_.now() + delay};
  service_.info(u8("auto-reconnect: attempt ") + QString::number(attempt) + u8("/") + QString::number(kTriesPerEpisode) +
       u8(" in ") + wholeSeconds(delay) + u8("s"));
  startReconnectTimer(delay, attempt);
  service_.emitSnapshot();
}

// Cancelling first keeps at most one try pending; the episode captured now lets fireReconnect
// ignore a timer from an ended episode.
void ConnectionDrops::startReconnectTimer(Duration delay, int attempt) {
  timer_.cancel();
  const int episode = episode_;
  timer_ = scheduler_.singleShot(delay, [this, attempt, episode] { fireReconnect(attempt, episode); });
}

void ConnectionDrops::fireReconnect(int attempt, int episode) {
  // The service may have moved on during the delay, so firing rechecks: preference, no requested
  // stop unless the run was aborted, no connect or disconnect under way, no attempt, and the
  // tunnel down (or, after an abort, not connected).
  if (episode != episode_ || !reconnecting_) return;
  const DefaultConnectionService& s = service_;
  const bool aborted = s.run_.aborted();
  const bool ready =
      autoReconnectEnabled() && (!s.expectDown_ || aborted) && !s.run_.connecting() &&
      !s.control_.disconnecting() && !s.run_.attempt() &&
      (s.state_ == TunnelState::disconnected || (aborted && s.state_ != TunnelState::connected)) &&
      mayStillReconnect();
  if (!ready) {
    service_.info(u8("auto-reconnect: conditions changed, stand down"));
    endReconnect();
    service_.emitSnapshot();
    return;
  }
  // Detached because admission awaits the guard; the coroutine checks liveness and the episode
  // after every await.
  detach(admitReconnect(attempt, episode));
}

QCoro::Task<> ConnectionDrops::admitReconnect(int attempt, int episode) {
  const auto alive = service_.alive_.watch();
  // Sampled before the await so that the paused incident is published only when the guard starts
  // refusing, not while it was already suppressing.
  const bool wasSuppressed = guard_.suppressed();
  const ReconnectDecision decision = co_await guard_.admit(scheduler_.now());
  // A user action, or another episode, came in between: it wins.
  if (!alive || episode != episode_ || !reconnecting_) co_return;
  // Back-off restarts the timer for the remaining time under the same attempt number, so it does
  // not spend another try.
  if (const auto* backOff = std::get_if<ReconnectBackOff>(&decision)) {
    service_.info(u8("auto-reconnect: guard says wait ") + wholeSeconds(backOff->remaining) + u8("s more"));
    wait_ = ReconnectWait{attempt, scheduler_.now() + backOff->remaining};
    startReconnectTimer(backOff->remaining, attempt);
    service_.emitSnapshot();
    co_return;
  }
  if (const auto* giveUpDecision = std::get_if<ReconnectGiveUp>(&decision)) {
    giveUp(u8("guard: ") + QString::number(giveUpDecision->count) + u8(" auto starts within ") +
           wholeSeconds(DefaultReconnectGuard::kWindow) + u8("s"));
    if (!wasSuppressed) service_.incident(ReconnectPausedIncident{});
    co_return;
  }
  // The wait is cleared before connecting so the snapshot shows no countdown while the connect
  // runs.
  wait_.reset();
  service_.info(u8("auto-reconnect: attempt ") + QString::number(attempt) + u8(" starts"));
  const auto [outcome, error] =
      co_await settle(service_.run_.connectRun(StartReason::autoReconnect, std::nullopt));
  if (!alive) co_return;
  if (error) service_.warn(u8("auto-reconnect: attempt threw: ") + describeException(error));
  // A refused connect leaves nothing that would end the episode.
  if ((error || outcome == ConnectOutcome::ignored) && episode == episode_ && reconnecting_ &&
      !timer_.isActive()) {
    // The timer check leaves the episode alone when another try was queued meanwhile.
    service_.info(u8("auto-reconnect: attempt not started, stand down"));
    endReconnect();
    service_.emitSnapshot();
  }
}

// Ends the episode with tries reset, then leaves the autoReconnectSuspended failure with the same
// sentence the suspended-by-platform note uses.
void ConnectionDrops::giveUp(const QString& reason) {
  service_.info(u8("auto-reconnect: give up (") + reason + u8(")"));
  endReconnect();
  service_.setFailure(MovaroFailure(FailureCode::autoReconnectSuspended, u8(kSuspendedSentence)));
  service_.emitSnapshot();
}

// Bumping episode_ first invalidates every pending timer callback and admission coroutine of the
// ending episode.
void ConnectionDrops::endReconnect(bool resetTries) {
  ++episode_;
  timer_.cancel();
  wait_.reset();
  reconnecting_ = false;
  if (resetTries) tries_ = 0;
}

// Runs on each connected report after the first; once the tunnel has been up kStableAfter (60 s)
// since connectedSince_, the count resets: up at 0 s and reported up at 61 s resets it, a drop at
// 40 s keeps it.
void ConnectionDrops::noteStable() {
  if (tries_ > 0 && service_.connectedSince_ &&
      scheduler_.now() - *service_.connectedSince_ >= AutoReconnectPolicy::kStableAfter) {
    service_.info(u8("auto-reconnect: stable for 60s, tries reset"));
    tries_ = 0;
  }
}

QCoro::Task<> ConnectionDrops::noteUserAction() { co_await guard_.noteUserAction(); }

}  // namespace movaro
