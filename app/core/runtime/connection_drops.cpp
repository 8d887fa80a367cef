// Drops and automatic reconnects of DefaultConnectionService: what a down report after an up
// one means, the note or failure it leaves, and the reconnect episode within the guard.

#include "core/async/detach.h"
#include "core/async/scheduler.h"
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
constexpr int kTriesPerEpisode = static_cast<int>(std::size(AutoReconnectPolicy::kDelays));

QString wholeSeconds(std::chrono::microseconds duration) {
  return QString::number(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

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

void DefaultConnectionService::onDropped(const TunnelStatusReport& report, Duration gap) {
  std::optional<Duration> ranFor;
  if (connectedSince_) ranFor = scheduler_.now() - *connectedSince_;
  clearConnectedState();
  // An unconfirmed stop still owns the down that it caused later, whatever error comes with it.
  if (expectDown_ || stopUnconfirmed_) {
    expectDown_ = false;
    stopUnconfirmed_ = false;
    info(u8("tunnel down (requested)"));
    return;
  }
  const DropVerdict verdict = DropVerdict::classify(report.lastError);
  const auto& error = report.lastError;
  info(u8("tunnel down: ") + toName(verdict.kind) +
       (error ? u8(" ") + toName(error->code()) + u8(" ") + error->message() : QString()));
  if (failure_) {
    info(u8("drop clears an earlier runtime error: ") + toName(failure_->code()));
    setFailure(std::nullopt);
  }
  describeDrop(error, !foreground_, ranFor);
  if (!verdict.reconnects()) return;
  if (gap <= AutoReconnectPolicy::kMaxGap) incident(TunnelDroppedIncident{hintOf(verdict.kind)});
  scheduleReconnect(gap);
}

void DefaultConnectionService::describeDrop(const std::optional<MovaroFailure>& error, bool background,
                                            std::optional<Duration> ranFor) {
  const QString suffix = ranFor ? RuntimeTexts::ranFor(*ranFor) : QString();
  switch (DropVerdict::classify(error).kind) {
    case DropKind::intentional:
      return;
    case DropKind::revoked:
      setNote(u8("VPN 权限被其他应用接管，这期间流量没有走代理。") + suffix);
      return;
    case DropKind::suspendedByPlatform:
      appendNote(u8(kSuspendedSentence));
      return;
    case DropKind::kernelFatal: {
      const bool inBackground = background || error->code() == FailureCode::kernelFatalInBackground;
      setFailure(MovaroFailure(inBackground ? FailureCode::kernelFatalInBackground : FailureCode::kernelFatal,
                               fatalSentence(*error, inBackground), error->detail()));
      return;
    }
    case DropKind::helperExited:
      if (error->code() == FailureCode::coreKilled) {
        setNote(u8("连接服务的内核被其他程序结束了，已自动断开。请重新连接。") + suffix);
      } else if (error->code() == FailureCode::coreCrashed) {
        setNote(u8("连接服务的内核意外退出了，已自动断开。请重新连接；一直这样请到诊断日志里看详情。") + suffix);
      } else {
        setNote(u8("连接服务意外退出，这期间流量没有走代理。") + suffix);
      }
      return;
    case DropKind::dropped:
      setNote(u8("上次连接被系统断开，这期间流量没有走代理。") + suffix);
      return;
  }
}

void DefaultConnectionService::appendNote(const QString& sentence) {
  setNote(note_ && !note_->isEmpty() ? *note_ + u'\n' + sentence : sentence);
}

bool DefaultConnectionService::autoReconnectEnabled() const {
  return store_.getBool(kAutoReconnectKey).value_or(true);
}

bool DefaultConnectionService::mayStillReconnect() {
  if (failure_ && planBlocked_()) {
    info(u8("auto-reconnect: plan expired / exhausted, stop"));
    return false;
  }
  if (!configSource_.subscriptions().connectionTarget()) {
    info(u8("auto-reconnect: no connection target, stop"));
    return false;
  }
  return true;
}

void DefaultConnectionService::scheduleReconnect(Duration gap) {
  if (!autoReconnectEnabled()) {
    info(u8("auto-reconnect: disabled by preference"));
    endReconnect();
    return;
  }
  if (gap > AutoReconnectPolicy::kMaxGap) {
    info(u8("auto-reconnect: heartbeat gap ") +
         QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()) +
         u8("ms, we did not see what happened; not reconnecting"));
    endReconnect();
    return;
  }
  if (reconnectTimer_.isActive()) return;
  if (!mayStillReconnect()) {
    endReconnect();
    return;
  }
  if (tries_ >= kTriesPerEpisode) {
    giveUp(u8("tried ") + QString::number(kTriesPerEpisode) + u8(" times"));
    return;
  }
  const Duration delay = AutoReconnectPolicy::kDelays[tries_];
  const int attempt = ++tries_;
  reconnecting_ = true;
  reconnectWait_ = ReconnectWait{attempt, scheduler_.now() + delay};
  info(u8("auto-reconnect: attempt ") + QString::number(attempt) + u8("/") + QString::number(kTriesPerEpisode) +
       u8(" in ") + wholeSeconds(delay) + u8("s"));
  startReconnectTimer(delay, attempt);
  emitSnapshot();
}

void DefaultConnectionService::startReconnectTimer(Duration delay, int attempt) {
  reconnectTimer_.cancel();
  const int episode = reconnectEpisode_;
  reconnectTimer_ = scheduler_.singleShot(delay, [this, attempt, episode] { fireReconnect(attempt, episode); });
}

void DefaultConnectionService::fireReconnect(int attempt, int episode) {
  if (episode != reconnectEpisode_ || !reconnecting_) return;
  const bool ready = autoReconnectEnabled() && (!expectDown_ || aborted_) && !connecting_ && !disconnecting_ &&
                     !attempt_ &&
                     (state_ == TunnelState::disconnected || (aborted_ && state_ != TunnelState::connected)) &&
                     mayStillReconnect();
  if (!ready) {
    info(u8("auto-reconnect: conditions changed, stand down"));
    endReconnect();
    emitSnapshot();
    return;
  }
  detach(admitReconnect(attempt, episode));
}

QCoro::Task<> DefaultConnectionService::admitReconnect(int attempt, int episode) {
  const auto alive = alive_.watch();
  const bool wasSuppressed = guard_.suppressed();
  const ReconnectDecision decision = co_await guard_.admit(scheduler_.now());
  // A user action, or another episode, came in between: it wins.
  if (!alive || episode != reconnectEpisode_ || !reconnecting_) co_return;
  if (const auto* backOff = std::get_if<ReconnectBackOff>(&decision)) {
    info(u8("auto-reconnect: guard says wait ") + wholeSeconds(backOff->remaining) + u8("s more"));
    reconnectWait_ = ReconnectWait{attempt, scheduler_.now() + backOff->remaining};
    startReconnectTimer(backOff->remaining, attempt);
    emitSnapshot();
    co_return;
  }
  if (const auto* giveUpDecision = std::get_if<ReconnectGiveUp>(&decision)) {
    giveUp(u8("guard: ") + QString::number(giveUpDecision->count) + u8(" auto starts within ") +
           wholeSeconds(DefaultReconnectGuard::kWindow) + u8("s"));
    if (!wasSuppressed) incident(ReconnectPausedIncident{});
    co_return;
  }
  reconnectWait_.reset();
  info(u8("auto-reconnect: attempt ") + QString::number(attempt) + u8(" starts"));
  const auto [outcome, error] = co_await settle(connectRun(StartReason::autoReconnect, std::nullopt));
  if (!alive) co_return;
  if (error) warn(u8("auto-reconnect: attempt threw: ") + describeException(error));
  // A refused connect leaves nothing that would end the episode.
  if ((error || outcome == ConnectOutcome::ignored) && episode == reconnectEpisode_ && reconnecting_ &&
      !reconnectTimer_.isActive()) {
    info(u8("auto-reconnect: attempt not started, stand down"));
    endReconnect();
    emitSnapshot();
  }
}

void DefaultConnectionService::giveUp(const QString& reason) {
  info(u8("auto-reconnect: give up (") + reason + u8(")"));
  endReconnect();
  setFailure(MovaroFailure(FailureCode::autoReconnectSuspended, u8(kSuspendedSentence)));
  emitSnapshot();
}

void DefaultConnectionService::endReconnect(bool resetTries) {
  ++reconnectEpisode_;
  reconnectTimer_.cancel();
  reconnectWait_.reset();
  reconnecting_ = false;
  if (resetTries) tries_ = 0;
}

QCoro::Task<> DefaultConnectionService::noteUserAction() { co_await guard_.noteUserAction(); }

}  // namespace movaro
