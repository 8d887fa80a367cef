/*
 * Runs the connection service: a periodic heartbeat polls the platform for tunnel status, and
 * platform events and a return to the foreground trigger extra polls. Each applied answer goes
 * through observe, which tracks up and down transitions and hands them to the connect run, the
 * drop handler and the control helper, each built with a reference back to the service. After each
 * observed report the effective state, failure, note and reconnect wait are folded into a snapshot
 * that is published only when something changed. Notes, the connected-since time and failures
 * reach the key-value store through detached writes whose errors are only logged.
 */
#include "core/async/settle.h"
#include "core/runtime/default_connection_service.h"

#include <QSet>
#include <QStringList>

#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "core/async/with_timeout.h"
#include "core/contracts/monotonic_clock.h"
#include "core/contracts/runtime/clock_calibrator.h"
#include "core/contracts/runtime/connection_config_source.h"
#include "core/contracts/tunnel_platform.h"
#include "core/diag/diagnostic_log.h"
#include "core/runtime/clock_change_recalibration.h"
#include "core/runtime/runtime_texts.h"
#include "core/runtime/traffic_meter.h"
#include "core/storage/key_value_store.h"

namespace movaro {

namespace {

const QString kTag = QStringLiteral("connection");

QString u8(const char* text) { return QString::fromUtf8(text); }

}  // namespace

DefaultConnectionService::DefaultConnectionService(Dependencies dependencies, RoutingMode mode,
                                                   std::function<bool()> planBlocked,
                                                   std::function<TunnelMethod()> tunnelMethod)
    : calibrator_(dependencies.calibrator),
      configSource_(dependencies.configSource),
      log_(dependencies.log),
      clock_(dependencies.clock),
      platform_(dependencies.platform),
      store_(dependencies.store),
      scheduler_(dependencies.scheduler),
      planBlocked_(std::move(planBlocked)),
      tunnelMethod_(std::move(tunnelMethod)),
      capabilities_(platform_.capabilities()),
      timings_(ConnectionTimings::forKind(capabilities_.kind)),
      run_(*this),
      control_(*this, mode),
      drops_(*this, scheduler_, store_) {
  // Restores the last disconnect note so it still shows after a restart.
  note_ = store_.getString(kLastDisconnectNoteKey);
  traffic_ = std::make_unique<TrafficMeter>(scheduler_, [this]() -> QCoro::Task<std::optional<TrafficSample>> {
    return withTimeout(scheduler_, timings_.statusTimeout, platform_.trafficRate());
  });
  // Clock-change recalibration only acts while the tunnel is connected.
  recalibration_ = std::make_unique<ClockChangeRecalibration>(
      calibrator_, scheduler_, [this] { return state_ == TunnelState::connected; });
  // The first snapshot is computed before events and the heartbeat are subscribed, giving
  // emitSnapshot a baseline to compare against.
  snapshot_ = compute();
  events_ = platform_.events([this](const PlatformEvent& event) { onPlatformEvent(event); });
  heartbeat_ = scheduler_.periodic(timings_.heartbeat, [this] { onHeartbeat(); });
}

DefaultConnectionService::~DefaultConnectionService() {
  // Liveness ends first so detached coroutines that resume later see the service gone; then every
  // timer and subscription that could call back is cancelled before the helpers are destroyed.
  alive_.end();
  heartbeat_.cancel();
  events_.cancel();
  drops_.cancel();
  run_.cancelDeadline();
  traffic_.reset();
  recalibration_.reset();
}

TrafficSeries DefaultConnectionService::traffic() const { return traffic_->series(); }

Registration DefaultConnectionService::trafficChanges(std::function<void(const TrafficSeries&)> listener) {
  return traffic_->changes(std::move(listener));
}

QCoro::Task<> DefaultConnectionService::connect(StartReason reason) {
  co_await run_.connectRun(reason, std::nullopt);
}

QCoro::Task<bool> DefaultConnectionService::disconnect(StopReason reason) {
  return control_.disconnect(reason);
}

QCoro::Task<> DefaultConnectionService::reload(ReloadTrigger trigger) {
  return control_.reload(trigger);
}

QCoro::Task<bool> DefaultConnectionService::selectNode(QString tag, bool userInitiated) {
  return control_.selectNode(std::move(tag), userInitiated);
}

QCoro::Task<> DefaultConnectionService::setMode(RoutingMode mode) {
  return control_.setMode(mode);
}

// ---------------------------------------------------------------------------------------------
// Heartbeat and status reports

void DefaultConnectionService::onHeartbeat() {
  // beat runs on every tick, including ticks skipped below.
  const Duration gap = beat();
  // At most one heartbeat query runs at a time; a tick during a slow query is dropped.
  if (heartbeatBusy_) return;
  heartbeatBusy_ = true;
  // The service, the watch and the gap are parameters, so the coroutine frame holds copies rather
  // than lambda captures that end with the temporary lambda; the busy flag is cleared only if the
  // service still exists.
  detach([](DefaultConnectionService* self, Liveness::Watch alive, Duration gap) -> QCoro::Task<> {
    co_await settle(self->queryAndApply(gap));
    if (alive) self->heartbeatBusy_ = false;
  }(this, alive_.watch(), gap));
}

DefaultConnectionService::Duration DefaultConnectionService::beat() {
  return lastBeat_.beat(scheduler_.now(), clock_.elapsed());
}

QCoro::Task<std::optional<TunnelStatusReport>> DefaultConnectionService::queryAndApply(Duration gap) {
  const auto alive = alive_.watch();
  const int query = ++querySeq_;
  auto [answer, error] = co_await settle(withTimeout(scheduler_, timings_.statusTimeout, platform_.queryStatus()));
  if (!alive) co_return std::nullopt;
  const std::optional<TunnelStatusReport> report = answer ? std::move(*answer) : std::nullopt;
  if (error && !isTimeout(error)) warn(u8("queryStatus failed: ") + describeException(error));
  if (!report) {
    // No answer, from a timeout or an error, is counted against the current connect attempt.
    if (run_.attempt()) run_.attempt()->noteUnanswered();
    co_return std::nullopt;
  }
  // Only the newest answer is applied; an older one that arrives late is handed back only.
  if (query >= appliedSeq_) {
    appliedSeq_ = query;
    observe(*report, gap, query);
  }
  co_return report;
}

void DefaultConnectionService::observe(const TunnelStatusReport& report, Duration gap, int query) {
  // Taken before being overwritten, so transitions compare against the previously applied report.
  const bool hadReport = seenReport_;
  const bool wasUp = wasUp_;
  seenReport_ = true;
  state_ = report.state;
  if (run_.attempt()) run_.attempt()->noteReport(report);
  switch (report.state) {
    case TunnelState::disconnected:
      wasUp_ = false;
      // Only the first report of the process, when it is down, cleans up what the last run left.
      if (!hadReport) consumeColdStartLeftovers(report);
      // A down after up is a drop; a down without having been up may instead fail the pending
      // connect attempt.
      if (wasUp) {
        drops_.onDropped(report, gap);
      } else if (run_.attempt()) {
        run_.maybeFailAttempt(report, query);
      }
      if (run_.aborted() && !run_.pendingStart()) run_.settleAbort(wasUp);
      break;
    case TunnelState::connecting:
      // Connecting only counts if it came from a query newer than the one that accepted the
      // attempt, so an older report cannot mark it.
      if (const auto& attempt = run_.attempt();
          attempt && attempt->accepted && attempt->acceptedQuery < query) {
        attempt->sawConnecting = true;
      }
      break;
    case TunnelState::connected:
      wasUp_ = true;
      if (wasUp) {
        noteStillConnected(report);
      } else {
        onCameUp(report);
      }
      break;
    case TunnelState::disconnecting:
      break;
  }
  emitSnapshot();
  // Attempt completions queued by this report are delivered after the snapshot is published.
  run_.flushCompletions();
}

void DefaultConnectionService::onCameUp(const TunnelStatusReport& report) {
  Instant since = scheduler_.now();
  // A tunnel that comes up after the connect deadline gave up on it is stopped; expectDown_ makes
  // the resulting down count as requested.
  if (run_.aborted() && !control_.disconnecting()) {
    expectDown_ = true;
    warn(u8("tunnel came up after the connect deadline gave up on it; stopping it"));
    detach(run_.stopAbortedTunnel());
    return;
  }
  // Taking the attempt marks this up as the result of a connect; without one the tunnel was
  // started elsewhere and its start time is recovered.
  const ConnectRun::AttemptPtr attempt = run_.takeAttempt();
  if (attempt) {
    run_.completeLater(attempt, ConnectOutcome::connected);
    run_.cancelDeadline();
    stopUnconfirmed_ = false;
  }
  ++upCount_;
  incident(TunnelCameUpIncident{});
  // During a disconnect only the start time is recorded: nothing is persisted, the episode is not
  // ended, and no mode push or reload starts.
  if (control_.disconnecting()) {
    connectedSince_ = since;
    return;
  }
  expectDown_ = false;
  if (!attempt) since = resolveConnectedSince(report.connectedSince, since);
  connectedSince_ = since;
  persist(store_.setInt(kConnectedSinceKey, since.toMillisSinceEpoch()));
  if (report.activeTag) {
    activeTag_ = report.activeTag;
  } else if (attempt) {
    activeTag_ = attempt->targetTag;
  }
  // Ends the reconnect episode but keeps its try count until noteStable resets it.
  drops_.endReconnect(false);
  traffic_->follow(true, connectedSince_);
  control_.resetEffectiveMode();
  info(u8("tunnel up (") + (attempt ? toName(attempt->reason) : u8("system")) + u8(")") +
       (activeTag_ ? u8(" on ") + *activeTag_ : QString()));
  if (attempt && report.activeTag && *report.activeTag != attempt->targetTag) {
    warn(u8("notice: ") + RuntimeTexts::startupNodeMismatch(attempt->targetTag));
  }
  detach(control_.pushMode(upCount_));
  // A reload always starts; it is marked rulesChanged only when a rules signature was recorded and
  // differs from the config source's current one.
  const bool rulesChanged =
      runningRulesSignature_ && *runningRulesSignature_ != configSource_.currentRulesSignature();
  detach(reload(rulesChanged ? ReloadTrigger::rulesChanged : ReloadTrigger::tunnelCameUp));
}

// Prefers the platform's time, then the stored time, and skips either if it lies after now: a
// platform time 5 minutes ahead falls back to the stored time, or to now when nothing is stored.
Instant DefaultConnectionService::resolveConnectedSince(const std::optional<Instant>& platformTime,
                                                        Instant now) const {
  if (platformTime && *platformTime <= now) return *platformTime;
  if (const auto stored = store_.getInt(kConnectedSinceKey)) {
    const Instant storedTime = Instant::fromMillisSinceEpoch(*stored);
    if (storedTime <= now) return storedTime;
  }
  return now;
}

void DefaultConnectionService::noteStillConnected(const TunnelStatusReport& report) {
  drops_.noteStable();
  // The active tag follows reports only while control reports no switch in progress.
  if (control_.switching() == 0 && report.activeTag) activeTag_ = report.activeTag;
}

void DefaultConnectionService::consumeColdStartLeftovers(const TunnelStatusReport& report) {
  // A stored connected-since means the tunnel was up when the app last ran; it is removed, and a
  // last error is described as a background drop with no run time.
  if (!store_.getInt(kConnectedSinceKey)) return;
  persist(store_.remove(kConnectedSinceKey));
  if (!report.lastError) return;
  info(u8("tunnel went down while the app was away: ") + toName(report.lastError->code()));
  drops_.describeDrop(report.lastError, true, std::nullopt);
}

void DefaultConnectionService::clearConnectedState() {
  connectedSince_.reset();
  activeTag_.reset();
  control_.resetEffectiveMode();
  persist(store_.remove(kConnectedSinceKey));
  traffic_->follow(false);
}

void DefaultConnectionService::onPlatformEvent(const PlatformEvent& event) {
  if (std::holds_alternative<TunnelStateHint>(event)) {
    // A state hint polls the platform at once instead of waiting for the next tick.
    detach(queryAndApply(beat()));
  } else if (std::holds_alternative<DeviceWoke>(event) || std::holds_alternative<SystemClockChanged>(event)) {
    info(std::holds_alternative<DeviceWoke>(event) ? u8("device woke") : u8("system clock changed"));
    if (state_ == TunnelState::connected) recalibration_->noteChange();
  } else if (const auto* changed = std::get_if<NetworkChanged>(&event)) {
    info(u8("network: ") + toName(changed->network.kind) + (changed->network.expensive ? u8(" (expensive)") : QString()));
  }
}

QCoro::Task<> DefaultConnectionService::refreshFromSystem() {
  co_await queryAndApply(beat());
}

void DefaultConnectionService::setForeground(bool value) {
  // Repeated values are ignored; coming to the foreground refreshes status at once.
  if (value == foreground_) return;
  foreground_ = value;
  traffic_->setForeground(value);
  if (value) detach(refreshFromSystem());
}

void DefaultConnectionService::acknowledgeFailure() {
  if (!failure_ && !note_) return;
  setFailure(std::nullopt);
  setNote(std::nullopt);
  emitSnapshot();
}

// ---------------------------------------------------------------------------------------------
// Snapshot

ConnectionSnapshot DefaultConnectionService::compute() const {
  // While an attempt exists and the platform still says down, the state shows as connecting; after
  // an abort, anything but connected shows as down.
  TunnelState effective = state_;
  if (run_.attempt() && state_ == TunnelState::disconnected) {
    effective = TunnelState::connecting;
  } else if (run_.aborted()) {
    effective = state_ == TunnelState::connected ? TunnelState::connected : TunnelState::disconnected;
  }
  const bool transitional =
      effective == TunnelState::connected ? (control_.disconnecting() || run_.aborted()) : run_.connecting();
  ConnectionLayerPhase phase = ConnectionLayerPhase::off;
  switch (effective) {
    case TunnelState::connected:
      phase = transitional ? ConnectionLayerPhase::disconnecting : ConnectionLayerPhase::on;
      break;
    case TunnelState::disconnecting:
      phase = ConnectionLayerPhase::disconnecting;
      break;
    case TunnelState::connecting:
      phase = ConnectionLayerPhase::connecting;
      break;
    case TunnelState::disconnected:
      // A down tunnel with a connect running or a reconnect episode open still shows as
      // connecting.
      phase = transitional || drops_.reconnecting() ? ConnectionLayerPhase::connecting : ConnectionLayerPhase::off;
      break;
  }
  ConnectionSnapshot snapshot;
  snapshot.phase = phase;
  snapshot.busy = run_.connecting() || (control_.disconnecting() && state_ != TunnelState::disconnected);
  snapshot.failure = failure_;
  snapshot.note = note_;
  snapshot.connectedSince = connectedSince_;
  snapshot.activeTag = activeTag_;
  snapshot.routingMode = control_.effectiveMode();
  snapshot.reconnectWait = drops_.reconnectWait();
  return snapshot;
}

void DefaultConnectionService::emitSnapshot() {
  ConnectionSnapshot next = compute();
  // The failure compares by identity (its serial), everything else by value.
  const bool same = next.phase == snapshot_.phase && next.busy == snapshot_.busy &&
                    next.routingMode == snapshot_.routingMode && failureSerial_ == publishedFailureSerial_ &&
                    next.note == snapshot_.note && next.connectedSince == snapshot_.connectedSince &&
                    next.activeTag == snapshot_.activeTag && next.reconnectWait == snapshot_.reconnectWait;
  if (same) return;
  snapshot_ = std::move(next);
  publishedFailureSerial_ = failureSerial_;
  changes_.publish(snapshot_);
}

void DefaultConnectionService::setFailure(std::optional<MovaroFailure> failure) {
  // Clearing an absent failure does nothing; every other call bumps the serial, so setting an
  // equal failure again still publishes.
  if (!failure && !failure_) return;
  failure_ = std::move(failure);
  ++failureSerial_;
}

void DefaultConnectionService::setNote(std::optional<QString> note) {
  // An equal note skips the store write.
  if (note == note_) return;
  note_ = std::move(note);
  persist(note_ ? store_.setString(kLastDisconnectNoteKey, *note_) : store_.remove(kLastDisconnectNoteKey));
}

void DefaultConnectionService::incident(const ConnectionIncident& value) {
  info(u8("incident: ") + toString(value));
  incidents_.publish(value);
}

void DefaultConnectionService::persist(QCoro::Task<> write) { detach(persistGuarded(std::move(write))); }

QCoro::Task<> DefaultConnectionService::persistGuarded(QCoro::Task<> write) {
  const auto alive = alive_.watch();
  const std::exception_ptr error = (co_await settle(std::move(write))).error;
  // The failure is logged only if the service still exists.
  if (error && alive) warn(u8("persist failed: ") + describeException(error));
}

void DefaultConnectionService::info(const QString& message) { log_.info(kTag, message); }
void DefaultConnectionService::warn(const QString& message) { log_.warn(kTag, message); }

// Sorting before joining with NUL gives the same key for sets with the same members: {b, a} and
// {a, b} both give "a\0b".
QString DefaultConnectionService::tagsKey(const QSet<QString>& tags) {
  QStringList sorted(tags.begin(), tags.end());
  sorted.sort();
  return sorted.join(QChar(u'\0'));
}

}  // namespace movaro
