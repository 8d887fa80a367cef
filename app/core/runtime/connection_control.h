#pragma once

#include <chrono>
#include <exception>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>

#include "core/async/serial_queue.h"
#include "core/async/shared_future.h"
#include "core/contracts/runtime/connection_service.h"
#include "core/model/tunnel.h"
#include "core/runtime/connection_concern.h"

namespace movaro {

class DefaultConnectionService;

// Disconnect, reload, node switch and routing mode of the connection service: the stop in
// flight and who joined it, the reload queue, the switch in flight and the wanted and effective
// modes. Owns that state; reads and tells the service it belongs to.
class ConnectionControl : ConnectionConcern {
 public:
  using Duration = std::chrono::microseconds;

  ConnectionControl(DefaultConnectionService& service, RoutingMode mode);
  ConnectionControl(const ConnectionControl&) = delete;
  ConnectionControl& operator=(const ConnectionControl&) = delete;

  QCoro::Task<bool> disconnect(StopReason reason);
  QCoro::Task<> reload(ReloadTrigger trigger);
  QCoro::Task<bool> selectNode(QString tag, bool userInitiated);
  QCoro::Task<> setMode(RoutingMode mode);
  // Applies the wanted mode again on a tunnel that came up; `upCount` names that coming up.
  QCoro::Task<> pushMode(int upCount);

  bool disconnecting() const { return disconnecting_; }
  // The stop's run in flight, if any, and how many stops were asked so far.
  std::optional<SharedFuture<bool>> pendingDisconnect() const { return pendingDisconnect_; }
  int disconnectAsks() const { return disconnectAsks_; }
  // Node switches in flight: the status reports leave the active node alone meanwhile.
  int switching() const { return switching_; }
  RoutingMode effectiveMode() const { return effectiveMode_; }
  // A tunnel that comes up or goes down runs the wanted mode.
  void resetEffectiveMode() { effectiveMode_ = wantedMode_; }

 private:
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
  QCoro::Task<> saveRestoreConfig(QString config);
  void saveRestoreMode(RoutingMode mode);
  static QString reloadNotice(ReloadTrigger trigger, const QString& reason);
  static QString reasonOf(const std::exception_ptr& error);
  bool disconnecting_ = false;
  std::optional<SharedFuture<bool>> pendingDisconnect_;
  // Every disconnect asked, joined ones included; and whether the run in flight was asked by
  // anyone for a reason other than reconnecting.
  int disconnectAsks_ = 0;
  bool disconnectWantsDown_ = false;
  SerialQueue reloadQueue_;
  int switchGen_ = 0;
  int switching_ = 0;
  RoutingMode wantedMode_;
  RoutingMode effectiveMode_;
};

}  // namespace movaro
