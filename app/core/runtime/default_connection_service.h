#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "core/async/liveness.h"
#include "core/async/registration.h"
#include "core/async/sync_broadcast.h"
#include "core/async/timer.h"
#include "core/contracts/runtime/connection_service.h"
#include "core/model/tunnel.h"
#include "core/runtime/connect_run.h"
#include "core/runtime/connection_control.h"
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
// a snapshot published when it changed, and coordinates the connect run (`ConnectRun`), drops
// and reconnects (`ConnectionDrops`) and disconnect, reload, node switch and mode
// (`ConnectionControl`). It has no locks: generation counters, one in-flight result per kind of
// work and flags checked after every asynchronous step keep it consistent.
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
  friend class ConnectRun;
  friend class ConnectionConcern;
  friend class ConnectionControl;
  friend class ConnectionDrops;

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

  // Work in flight when the service goes away checks this before touching it.
  Liveness alive_;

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
  bool expectDown_ = false;
  int upCount_ = 0;
  std::optional<MovaroFailure> failure_;
  // The snapshot's failure compares by identity: every new failure gets a new serial.
  std::uint64_t failureSerial_ = 0;
  std::uint64_t publishedFailureSerial_ = 0;
  std::optional<QString> note_;
  std::optional<Instant> connectedSince_;
  std::optional<QString> activeTag_;
  std::optional<QString> runningFingerprint_;
  OutboundsFingerprintCache fingerprints_;
  std::optional<QString> runningTagsKey_;
  std::optional<QString> runningRulesSignature_;
  ConnectRun run_;
  ConnectionControl control_;
  ConnectionDrops drops_;
  // The last stop ended unconfirmed: the next down report is that stop, whatever its error.
  bool stopUnconfirmed_ = false;
  ConnectionSnapshot snapshot_;

  std::unique_ptr<TrafficMeter> traffic_;
  std::unique_ptr<ClockChangeRecalibration> recalibration_;
  Registration events_;
  Timer heartbeat_;
};

}  // namespace movaro
