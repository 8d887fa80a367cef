#pragma once

#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>

#include "core/async/registration.h"
#include "core/model/app_preferences.h"
#include "core/model/connection.h"
#include "core/model/traffic.h"

namespace movaro {

// Why a running configuration is reloaded; the names are written into log lines.
enum class ReloadTrigger { subscriptionsChanged, rulesChanged, tunnelCameUp };

QString toName(ReloadTrigger value);
std::optional<ReloadTrigger> reloadTriggerFromName(const QString& name);

// Owns the connection state of App: connects, follows and stops the tunnel through the tunnel
// platform and publishes what it sees as snapshots. Runs on the event loop only.
class ConnectionService {
 public:
  virtual ~ConnectionService() = default;

  // Completes when the connect run has an outcome.
  virtual QCoro::Task<> connect(StartReason reason) = 0;
  // Whether the platform confirmed the tunnel down.
  virtual QCoro::Task<bool> disconnect(StopReason reason) = 0;
  // Completes when the queued reload ran.
  virtual QCoro::Task<> reload(ReloadTrigger trigger) = 0;
  // Whether the switch took effect or was recorded.
  virtual QCoro::Task<bool> selectNode(QString tag, bool userInitiated = false) = 0;
  // Raises MovaroFailure(setModeFailed).
  virtual QCoro::Task<> setMode(RoutingMode mode) = 0;
  // Completes after one status query (its answer applied when there is one).
  virtual QCoro::Task<> refreshFromSystem() = 0;
  virtual void setForeground(bool value) = 0;
  virtual void acknowledgeFailure() = 0;

  // The last published snapshot.
  virtual ConnectionSnapshot snapshot() const = 0;
  // Listeners run synchronously inside the step that publishes.
  [[nodiscard]] virtual Registration changes(std::function<void(const ConnectionSnapshot&)> listener) = 0;
  [[nodiscard]] virtual Registration incidents(std::function<void(const ConnectionIncident&)> listener) = 0;
  virtual TrafficSeries traffic() const = 0;
  [[nodiscard]] virtual Registration trafficChanges(std::function<void(const TrafficSeries&)> listener) = 0;
};

}  // namespace movaro
