#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QHash>
#include <QSet>
#include <QString>

#include "core/async/liveness.h"
#include "core/async/registration.h"
#include "core/async/shared_future.h"
#include "core/async/sync_broadcast.h"
#include "core/contracts/runtime/latency_service.h"
#include "core/model/network.h"

namespace movaro {

class ClockCalibrator;
class ConnectionConfigSource;
class ConnectionService;
class DiagnosticLog;
class MonotonicClock;
class TunnelPlatform;
struct ConnectionSnapshot;

// The deadline of a pre-connect round over `nodes` connectable nodes.
std::chrono::seconds latencyDeadline(int nodes);
// The deadline of a via-tunnel round over `nodes` connectable nodes.
std::chrono::seconds viaTunnelLatencyDeadline(int nodes);

// Measures node latencies through the engine: before connecting by the engine's command line
// (polled for progress), while connected through the running engine. A round generation,
// moved by every new round and every abandon, makes overtaken work drop its results; a probe
// number does the same for probes that own the platform's pre-connect test.
class DefaultLatencyService final : public LatencyService {
 public:
  using Duration = std::chrono::microseconds;

  static constexpr std::chrono::milliseconds kPollInterval{600};
  static constexpr std::chrono::seconds kPollTimeout{10};
  static constexpr std::chrono::seconds kNetworkTimeout{3};

  struct Dependencies {
    ClockCalibrator& calibrator;
    ConnectionConfigSource& configSource;
    ConnectionService& connection;
    DiagnosticLog& log;
    MonotonicClock& clock;
    TunnelPlatform& platform;
    Scheduler& scheduler;
  };

  explicit DefaultLatencyService(Dependencies dependencies);
  ~DefaultLatencyService() override;
  DefaultLatencyService(const DefaultLatencyService&) = delete;
  DefaultLatencyService& operator=(const DefaultLatencyService&) = delete;

  QCoro::Task<> runRound(std::optional<QString> requestedBy) override;
  QCoro::Task<QHash<QString, int>> probe(QStringList tags, CancelToken cancel, Scheduler::Duration budget) override;
  void clearResults() override;
  LatencySnapshot snapshot() const override { return snapshot_; }
  Registration changes(std::function<void(const LatencySnapshot&)> listener) override {
    return changes_.listen(std::move(listener));
  }

 private:
  using Results = QHash<QString, int>;

  struct LogEntry {
    std::optional<NetworkSnapshot> network;
    QHash<QString, QString> reasons;
    Results results;
    QString settings;
    bool truncated = false;
    bool viaTunnel = false;
  };

  QCoro::Task<> run(int generation, std::optional<QString> requestedBy);
  // The round's measuring; run() ends the round whatever becomes of it.
  QCoro::Task<> runRound(int generation, std::optional<QString> requestedBy);
  QCoro::Task<> preconnect(int generation);
  QCoro::Task<> viaTunnel(int generation);
  QCoro::Task<Results> probeRun(QSet<QString> tags, Duration deadline, CancelToken cancel, int number);
  QCoro::Task<Results> follow(QSet<QString> tags, Duration deadline, CancelToken cancel, Results initial);
  QCoro::Task<std::optional<NetworkSnapshot>> currentNetwork();
  QCoro::Task<QHash<QString, QString>> reasons();
  QCoro::Task<> writeLog(LogEntry entry);

  void onConnectionChanged(const ConnectionSnapshot& snapshot);
  void publish(LatencySnapshot snapshot);
  void publishRound(LatencyRoundState::Fields round, Results results);
  void finishRound();
  void abandon();
  bool roundInFlight() const;
  bool isUp() const;
  void cancelPreconnectTest();
  void cancelConnectedTest();
  void info(const QString& message);
  void warn(const QString& message);

  ClockCalibrator& calibrator_;
  ConnectionConfigSource& configSource_;
  ConnectionService& connection_;
  DiagnosticLog& log_;
  MonotonicClock& clock_;
  TunnelPlatform& platform_;
  Scheduler& scheduler_;

  LatencySnapshot snapshot_;
  SyncBroadcast<LatencySnapshot> changes_;
  std::optional<SharedFuture<void>> inFlight_;
  int inFlightGeneration_ = -1;
  int roundGeneration_ = 0;
  int probeCounter_ = 0;
  std::optional<int> currentProbe_;
  Registration connectionChanges_;
  Liveness alive_;
};

}  // namespace movaro
