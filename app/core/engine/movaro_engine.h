#pragma once

#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>

#include "core/async/registration.h"
#include "core/contracts/file_handoff.h"
#include "core/contracts/runtime/connection_config_source.h"
#include "core/engine/engine_state.h"
#include "core/model/app_info.h"
#include "core/model/app_language.h"
#include "core/model/app_preferences.h"
#include "core/model/notification.h"
#include "core/model/rules.h"
#include "core/model/traffic.h"
#include "core/model/tray.h"
#include "core/runtime/connection_checker.h"

namespace movaro {

// The one object through which the interface reaches the runtime. It owns the application
// state and is its only writer. The configuration members it inherits are what the connection
// and latency services read of it. Used on the event loop only.
class MovaroEngine : public ConnectionConfigSource {
 public:
  ~MovaroEngine() override = default;

  // Runs the start sequence once; later calls share the first run.
  virtual QCoro::Task<> start() = 0;

  virtual EngineState state() const = 0;
  // Every newly composed state, delivered inside the change that made it.
  [[nodiscard]] virtual Registration stateChanges(std::function<void(const EngineState&)> listener) = 0;
  // One-off events, delivered later from the event loop.
  [[nodiscard]] virtual Registration events(std::function<void(const EngineEvent&)> listener) = 0;
  // The connection's current traffic series and its changes (synchronous), the screens' feed.
  virtual TrafficSeries traffic() const = 0;
  [[nodiscard]] virtual Registration trafficChanges(std::function<void(const TrafficSeries&)> listener) = 0;
  // The node a connection would use: the merged nodes' target for the selected tag.
  virtual std::optional<QString> connectionTarget() const = 0;
  virtual AppInfo appInfo() const = 0;

  virtual void setForeground(bool foreground) = 0;
  virtual void setAppActive(bool active) = 0;
  virtual QCoro::Task<> setConnection(bool on) = 0;
  virtual QCoro::Task<> setTunnelMethod(TunnelMethod method) = 0;
  virtual void setRoutingMode(RoutingMode mode) = 0;
  virtual void setRuleSource(UserRuleSource source) = 0;
  virtual QCoro::Task<> setNotificationsEnabled(bool enabled) = 0;
  virtual QCoro::Task<> openNotificationSettings() = 0;
  virtual QCoro::Task<> reconcileNotifications() = 0;
  virtual void setLanguage(AppLanguage language) = 0;
  virtual void setAppearance(Appearance appearance) = 0;
  virtual void setKeepRunningOnClose(bool keep) = 0;
  virtual void setAutoConnect(bool autoConnect) = 0;
  // The value in force afterwards (the shell's actual state when it refused).
  virtual QCoro::Task<bool> setLaunchAtLogin(bool enabled) = 0;
  // A choice of the user's that another part keeps in the settings file under its own key (the
  // skipped update): written with the settings, so that a refusal is told, tried again and named
  // at quit as theirs are. Completes once the store has answered.
  virtual QCoro::Task<> keepSetting(QString key, qint64 value) = 0;

  // Raise MovaroFailure synchronously for unusable input, before any asynchronous work.
  virtual QString addSubscription(std::optional<QString> name, QString url) = 0;
  virtual void editSubscription(QString id, QString name, QString url) = 0;
  // The work goes on in the background; the source leaves the state at once.
  virtual void removeSubscription(QString id) = 0;
  virtual QCoro::Task<> refreshSubscription(QString id) = 0;
  virtual void setUpdateFrequency(QString id, int hours) = 0;
  virtual void setAutoUpdate(QString id, bool autoUpdate) = 0;

  virtual QCoro::Task<> selectNode(QString tag) = 0;
  virtual QCoro::Task<> selectAutomatic(QString subscriptionId) = 0;
  virtual QCoro::Task<> testLatency(QString subscriptionId) = 0;
  // Starting a check cancels the one before.
  virtual ConnectionCheckStream runConnectionCheck() = 0;

  // Raise MovaroFailure synchronously for an invalid domain or a clash.
  virtual void upsertRule(UserRuleAction action, QString domain, std::optional<QString> id) = 0;
  virtual void removeRule(QString id) = 0;

  // Raises FileHandoffException with a user sentence.
  virtual QCoro::Task<FileHandoffResult> exportDiagnostics() = 0;
  virtual QCoro::Task<QString> diagnosticScreenText() = 0;
  virtual bool isDiagnosticTextEmpty(const QString& text) const = 0;

  virtual void setNotificationTexts(NotificationTexts texts) = 0;
  virtual void setTrayLabels(TrayLabels labels) = 0;
};

}  // namespace movaro
