#pragma once

class QString;

namespace movaro {

class ClockCalibrator;
class ConnectionConfigSource;
class DefaultConnectionService;
class DiagnosticLog;
class Liveness;
class MonotonicClock;
class Scheduler;
class TunnelPlatform;
struct ConnectionTimings;
struct TunnelCapabilities;

// What a concern of the connection service (its connect run, its control) borrows from the
// service it belongs to: the service itself, its collaborators, the platform's capabilities and
// the timings chosen for them, its liveness and its log.
class ConnectionConcern {
 protected:
  explicit ConnectionConcern(DefaultConnectionService& service);
  ~ConnectionConcern() = default;
  ConnectionConcern(const ConnectionConcern&) = delete;
  ConnectionConcern& operator=(const ConnectionConcern&) = delete;

  void info(const QString& message) const;
  void warn(const QString& message) const;

  DefaultConnectionService& service_;
  ClockCalibrator& calibrator_;
  ConnectionConfigSource& configSource_;
  DiagnosticLog& log_;
  MonotonicClock& clock_;
  TunnelPlatform& platform_;
  Scheduler& scheduler_;
  const TunnelCapabilities& capabilities_;
  const ConnectionTimings& timings_;
  const Liveness& alive_;
};

}  // namespace movaro
