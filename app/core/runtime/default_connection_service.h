#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

#include "core/async/liveness.h"
#include "core/async/registration.h"
#include "core/async/serial_queue.h"
#include "core/async/shared_future.h"
#include "core/async/sync_broadcast.h"
#include "core/async/timer.h"
#include "core/contracts/runtime/connection_service.h"
#include "core/model/tunnel.h"
#include "core/runtime/connect_attempt.h"
#include "core/runtime/connection_drops.h"
#include "core/runtime/connection_timings.h"
#include "core/runtime/heartbeat_gap.h"
#include "core/runtime/outbounds_fingerprint.h"

namespace movaro {

class ClockCalibrator;
class ClockChangeRecalibration;
class ConnectionConfigSource;
class DiagnosticLog;
class KeyValueStore;
class MonotonicClock;
class Scheduler;
class TrafficMeter;
class TunnelPlatform;

// The one ConnectionService. It polls the platform's status every second, turns each report into
// a snapshot published when it changed, and runs connects within a pausable deadline. It has no
// locks: generation counters, one in-flight result per kind of work and flags checked after
// every asynchronous step keep it consistent.
class DefaultConnectionService final : public ConnectionService {
 public:
  using Duration = std::chrono::microseconds;

  static inline const QString kConnectedSinceKey = QStringLiteral("movaro.connection.connectedSinceMs");
  static inline const QString kLastDisconnectNoteKey = QStringLiteral("movaro.connection.lastDisconnectNote");

  struct Dependencies {
    ClockCalibrator& calibrator;
    ConnectionConfigSource& configSource;
    DiagnosticLog& log;
    MonotonicClock& clock;
    TunnelPlatform& platform;
    KeyValueStore& store;
    Scheduler& scheduler;
  };

  // `mode` is the stored routing mode; `planBlocked` tells whether the plan is expired or
  // exhausted; `tunnelMethod` gives the method of the current preferences.
  DefaultConnectionService(Dependencies dependencies, RoutingMode mode, std::function<bool()> planBlocked,
                           std::function<TunnelMethod()> tunnelMethod);
  ~DefaultConnectionService() override;
  DefaultConnectionService(const DefaultConnectionService&) = delete;
  DefaultConnectionService& operator=(const DefaultConnectionService&) = delete;

  QCoro::Task<> connect(StartReason reason) override;
  QCoro::Task<bool> disconnect(StopReason reason) override;
  QCoro::Task<> reload(ReloadTrigger trigger) override;
  QCoro::Task<bool> selectNode(QString tag, bool userInitiated = false) override;
  QCoro::Task<> setMode(RoutingMode mode) override;
  QCoro::Task<> refreshFromSystem() override;
  void setForeground(bool value) override;
  void acknowledgeFailure() override;

  ConnectionSnapshot snapshot() const override { return snapshot_; }
  Registration changes(std::function<void(const ConnectionSnapshot&)> listener) override {
    return changes_.listen(std::move(listener));
  }
  Registration incidents(std::function<void(const ConnectionIncident&)> listener) override {
    return incidents_.listen(std::move(listener));
  }
  TrafficSeries traffic() const override;
  Registration trafficChanges(std::function<void(const TrafficSeries&)> listener) override;

  const ConnectionTimings& timings() const { return timings_; }

 private:
  friend class ConnectionDrops;
  using AttemptPtr = std::shared_ptr<ConnectAttempt>;

  // --- heartbeat and status reports
  void onHeartbeat();
  Duration beat();
  QCoro::Task<std::optional<TunnelStatusReport>> queryAndApply(Duration gap);
  void observe(const TunnelStatusReport& report, Duration gap, int query);
  void onCameUp(const TunnelStatusReport& report);
  Instant resolveConnectedSince(const std::optional<Instant>& platformTime, Instant now) const;
  void noteStillConnected(const TunnelStatusReport& report);
  void consumeColdStartLeftovers(const TunnelStatusReport& report);
  void clearConnectedState();
  void onPlatformEvent(const PlatformEvent& event);

  // --- snapshot
  ConnectionSnapshot compute() const;
  void emitSnapshot();
  void setFailure(std::optional<MovaroFailure> failure);
  void setNote(std::optional<QString> note);
  void incident(const ConnectionIncident& incident);
  void persist(QCoro::Task<> write);
  QCoro::Task<> persistGuarded(QCoro::Task<> write);
  void info(const QString& message);
  void warn(const QString& message);

  // --- the connect run
  QCoro::Task<ConnectOutcome> connectRun(StartReason reason, std::optional<QString> targetTag);
  QCoro::Task<> raceDeadline(StartReason reason, int generation, std::optional<QString> targetTag,
                             std::shared_ptr<ConnectDeadline> deadline,
                             std::shared_ptr<Completer<ConnectOutcome>> first);
  QCoro::Task<ConnectOutcome> runConnect(StartReason reason, int generation, std::optional<QString> targetTag,
                                         std::shared_ptr<ConnectDeadline> deadline);
  QCoro::Task<ConnectOutcome> runConnectSteps(StartReason reason, int generation, std::optional<QString> targetTag,
                                              std::shared_ptr<ConnectDeadline> deadline);
  ConnectOutcome failFromError(std::exception_ptr error, StartReason reason,
                               const std::function<MovaroFailure(const QString&)>& otherwise);
  QCoro::Task<> trackStart(SharedFuture<void> call, Completer<void> done, std::uint64_t id);
  QCoro::Task<bool> networkAvailable();
  void maybeFailAttempt(const TunnelStatusReport& report, int query);
  static MovaroFailure startFailure(const std::optional<MovaroFailure>& lastError);
  static QString fatalSentence(const MovaroFailure& failure, bool background);
  bool expire(int generation, StartReason reason);
  QString stuckAt() const;
  QString connectTimeoutText(TunnelMethod method, const std::optional<QString>& phase) const;
  QCoro::Task<> abortStart();
  QCoro::Task<> settleAbortedStart(std::function<bool()> superseded);
  QCoro::Task<> stopAbortedTunnel();
  void settleAbort(bool wasUpBefore);
  ConnectOutcome fail(const MovaroFailure& failure, StartReason reason);
  ConnectOutcome abort(StartReason reason);
  void noteConflictingApps(const MovaroFailure& failure);
  QCoro::Task<> askConflictingApps(std::uint64_t failureSerial);
  void cancelDeadline();
  // Completes an attempt once the step that decided it has published its state.
  void completeLater(const AttemptPtr& attempt, ConnectOutcome outcome);
  void flushCompletions();

  // --- disconnect, reload, node switch and routing mode
  QCoro::Task<> runDisconnect(StopReason reason, Completer<bool> done, SharedFuture<bool> future);
  QCoro::Task<bool> disconnectRun(StopReason reason);
  // A stop asked by a queued job that means to connect again; false when someone else's stop
  // is involved, so that the job leaves the tunnel down.
  QCoro::Task<bool> stopToReconnect();
  QCoro::Task<> performReload(ReloadTrigger trigger);
  QCoro::Task<> reloadOnto(QString tag);
  QCoro::Task<bool> reconnectOnto(QString tag);
  bool transitionInFlight() const;
  bool kernelKnows(const QString& tag) const;
  void rollbackMode(RoutingMode wanted, RoutingMode effective, const QString& message,
                    std::optional<QString> detail);
  QCoro::Task<> pushMode(int upCount);
  QCoro::Task<> saveRestoreConfig(QString config);
  void saveRestoreMode(RoutingMode mode);
  static QString reloadNotice(ReloadTrigger trigger, const QString& reason);
  static QString reasonOf(const std::exception_ptr& error);

  static QString tagsKey(const QSet<QString>& tags);

  ClockCalibrator& calibrator_;
  ConnectionConfigSource& configSource_;
  DiagnosticLog& log_;
  MonotonicClock& clock_;
  TunnelPlatform& platform_;
  KeyValueStore& store_;
  Scheduler& scheduler_;
  std::function<bool()> planBlocked_;
  std::function<TunnelMethod()> tunnelMethod_;
  const TunnelCapabilities capabilities_;
  const ConnectionTimings timings_;

  SyncBroadcast<ConnectionSnapshot> changes_;
  SyncBroadcast<ConnectionIncident> incidents_;

  TunnelState state_ = TunnelState::disconnected;
  bool seenReport_ = false;
  bool wasUp_ = false;
  int querySeq_ = 0;
  int appliedSeq_ = 0;
  bool heartbeatBusy_ = false;
  HeartbeatGap lastBeat_;
  bool foreground_ = true;
  bool connecting_ = false;
  bool disconnecting_ = false;
  bool expectDown_ = false;
  int connectGen_ = 0;
  int expiredGen_ = -1;
  std::optional<SharedFuture<void>> pendingStart_;
  std::uint64_t pendingStartId_ = 0;
  std::optional<SharedFuture<bool>> pendingDisconnect_;
  AttemptPtr attempt_;
  std::shared_ptr<ConnectDeadline> deadline_;
  bool aborted_ = false;
  int switchGen_ = 0;
  int switching_ = 0;
  int upCount_ = 0;
  std::optional<MovaroFailure> failure_;
  // The snapshot's failure compares by identity: every new failure gets a new serial.
  std::uint64_t failureSerial_ = 0;
  std::uint64_t publishedFailureSerial_ = 0;
  std::optional<QString> note_;
  std::optional<Instant> connectedSince_;
  std::optional<QString> activeTag_;
  RoutingMode wantedMode_;
  RoutingMode effectiveMode_;
  std::optional<QString> runningFingerprint_;
  OutboundsFingerprintCache fingerprints_;
  std::optional<QString> runningTagsKey_;
  std::optional<QString> runningRulesSignature_;
  SerialQueue reloadQueue_;
  ConnectionDrops drops_;
  // The last stop ended unconfirmed: the next down report is that stop, whatever its error.
  bool stopUnconfirmed_ = false;
  // Every disconnect asked, joined ones included; and whether the run in flight was asked by
  // anyone for a reason other than reconnecting.
  int disconnectAsks_ = 0;
  bool disconnectWantsDown_ = false;
  std::vector<std::pair<AttemptPtr, ConnectOutcome>> completions_;
  ConnectionSnapshot snapshot_;

  std::unique_ptr<TrafficMeter> traffic_;
  std::unique_ptr<ClockChangeRecalibration> recalibration_;
  Registration events_;
  Timer heartbeat_;
  // Work in flight when the service goes away checks this before touching it.
  Liveness alive_;
};

}  // namespace movaro
