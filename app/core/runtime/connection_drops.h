#pragma once

#include <chrono>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>

#include "core/async/timer.h"
#include "core/model/connection.h"
#include "core/model/failure.h"
#include "core/model/tunnel.h"
#include "core/runtime/default_reconnect_guard.h"

namespace movaro {

class DefaultConnectionService;
class KeyValueStore;
class Scheduler;

// Drops and automatic reconnects of the connection service: what a down report after an up one
// means, the note or failure it leaves, and the reconnect episode (three tries, each admitted by
// the persistent guard). Owns the episode's state; reads and tells the service it belongs to.
class ConnectionDrops {
 public:
  using Duration = std::chrono::microseconds;

  ConnectionDrops(DefaultConnectionService& service, Scheduler& scheduler, KeyValueStore& store);
  ConnectionDrops(const ConnectionDrops&) = delete;
  ConnectionDrops& operator=(const ConnectionDrops&) = delete;

  // The tunnel went down after it was up; `gap` is the heartbeat gap before the report.
  void onDropped(const TunnelStatusReport& report, Duration gap);
  // Leaves the note or failure that a drop with `error` means.
  void describeDrop(const std::optional<MovaroFailure>& error, bool background,
                    std::optional<Duration> ranFor);

  // Whether an episode runs, and the try it waits for.
  bool reconnecting() const { return reconnecting_; }
  bool waiting() const { return timer_.isActive(); }
  const std::optional<ReconnectWait>& reconnectWait() const { return wait_; }

  void scheduleReconnect(Duration gap);
  // Ends the episode; its tries count on unless `resetTries`.
  void endReconnect(bool resetTries = true);
  // The tunnel stayed up long enough: the next drop starts with a full set of tries.
  void noteStable();
  QCoro::Task<> noteUserAction();
  void cancel() { timer_.cancel(); }

 private:
  void appendNote(const QString& sentence);
  void startReconnectTimer(Duration delay, int attempt);
  void fireReconnect(int attempt, int episode);
  QCoro::Task<> admitReconnect(int attempt, int episode);
  void giveUp(const QString& reason);
  bool mayStillReconnect();
  bool autoReconnectEnabled() const;

  DefaultConnectionService& service_;
  Scheduler& scheduler_;
  KeyValueStore& store_;
  ReconnectGuardLedger guard_;
  bool reconnecting_ = false;
  int tries_ = 0;
  // Moved on by every end of an episode: a firing acts only for its own episode.
  int episode_ = 0;
  std::optional<ReconnectWait> wait_;
  Timer timer_;
};

}  // namespace movaro
