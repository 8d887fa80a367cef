#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QHash>
#include <QString>
#include <QStringList>

#include "core/async/async_broadcast.h"
#include "core/async/shared_future.h"
#include "core/async/sync_broadcast.h"
#include "core/engine/movaro_engine.h"
#include "core/model/failure.h"
#include "scripted_connection_check.h"

namespace movaro {

// A scripted engine for screen tests. States are published synchronously (setState), events
// from the event loop (emitEvent), traffic when the test says (publishTraffic). Every call is
// recorded as text, e.g. "setConnection(true)" or "selectNode(hk-1)". Refresh, latency test,
// diagnostic text and export hand out futures that stay open until the test completes them.
class FakeMovaroEngine : public MovaroEngine {
 public:
  explicit FakeMovaroEngine(EngineState initial = {});

  // --- scripting ---
  void setState(EngineState state);  // publishes at once
  void emitEvent(EngineEvent event);
  void publishTraffic(TrafficSeries series);
  void setAppInfo(AppInfo info) { appInfo_ = std::move(info); }
  // The next call of `operation` ("addSubscription", "editSubscription", "upsertRule") throws.
  void failNext(const QString& operation, MovaroFailure failure);
  // Runs inside the named call, after it was recorded (a state published from a tap).
  void onCall(const QString& operation, std::function<void()> reaction);
  // The id the next addSubscription returns; by default "sub-<n>".
  void setNextSubscriptionId(QString id) { nextId_ = std::move(id); }
  // Where runConnectionCheck goes; without one it raises std::logic_error.
  void setConnectionChecker(ConnectionChecker* checker, ConnectionCheckContext context = {});
  // From now on each runConnectionCheck hands out a new scripted check (see connectionChecks).
  void scriptConnectionChecks() { scriptChecks_ = true; }
  // The scripted checks handed out, oldest first.
  const std::vector<std::shared_ptr<test::ScriptedConnectionCheck>>& connectionChecks() const {
    return scriptedChecks_;
  }

  const QStringList& calls() const { return calls_; }
  // The last values handed over, none before the first.
  const std::optional<TrayLabels>& lastTrayLabels() const { return lastTrayLabels_; }
  const std::optional<NotificationTexts>& lastNotificationTexts() const { return lastNotificationTexts_; }
  void clearCalls() { calls_.clear(); }
  int callCount(const QString& prefix) const;
  int stateListenerCount() const { return states_.listenerCount(); }
  int eventListenerCount() const { return events_.listenerCount(); }
  int trafficListenerCount() const { return traffic_.listenerCount(); }

  // Open futures, oldest first; each completes or fails the oldest open one of its kind.
  int pendingRefreshes() const { return static_cast<int>(refreshes_.size()); }
  int pendingLatencyTests() const { return static_cast<int>(latencyTests_.size()); }
  void completeRefresh(std::exception_ptr error = nullptr);
  void completeLatencyTest(std::exception_ptr error = nullptr);
  void completeDiagnosticText(QString text);
  void completeExport(FileHandoffResult result);
  void failExport(std::exception_ptr error);
  void failDiagnosticText(std::exception_ptr error);
  int pendingDiagnosticTexts() const { return static_cast<int>(diagnosticTexts_.size()); }
  int pendingExports() const { return static_cast<int>(exports_.size()); }

  // --- MovaroEngine ---
  QCoro::Task<> start() override;
  EngineState state() const override { return state_; }
  Registration stateChanges(std::function<void(const EngineState&)> listener) override;
  Registration events(std::function<void(const EngineEvent&)> listener) override;
  TrafficSeries traffic() const override { return series_; }
  Registration trafficChanges(std::function<void(const TrafficSeries&)> listener) override;
  std::optional<QString> connectionTarget() const override { return state_.selectedTag; }
  AppInfo appInfo() const override { return appInfo_; }

  void setForeground(bool foreground) override;
  void setAppActive(bool active) override;
  QCoro::Task<> setConnection(bool on) override;
  QCoro::Task<> setTunnelMethod(TunnelMethod method) override;
  void setRoutingMode(RoutingMode mode) override;
  void setRuleSource(UserRuleSource source) override;
  QCoro::Task<> setNotificationsEnabled(bool enabled) override;
  QCoro::Task<> openNotificationSettings() override;
  QCoro::Task<> reconcileNotifications() override;
  void setLanguage(AppLanguage language) override;
  void setAppearance(Appearance appearance) override;
  void setKeepRunningOnClose(bool keep) override;
  void setAutoConnect(bool autoConnect) override;
  QCoro::Task<bool> setLaunchAtLogin(bool enabled) override;
  QCoro::Task<> keepSetting(QString key, qint64 value) override;
  QString addSubscription(std::optional<QString> name, QString url) override;
  void editSubscription(QString id, QString name, QString url) override;
  void removeSubscription(QString id) override;
  QCoro::Task<> refreshSubscription(QString id) override;
  void setUpdateFrequency(QString id, int hours) override;
  void setAutoUpdate(QString id, bool autoUpdate) override;
  QCoro::Task<> selectNode(QString tag) override;
  QCoro::Task<> selectAutomatic(QString subscriptionId) override;
  QCoro::Task<> testLatency(QString subscriptionId) override;
  ConnectionCheckStream runConnectionCheck() override;
  void upsertRule(UserRuleAction action, QString domain, std::optional<QString> id) override;
  void removeRule(QString id) override;
  QCoro::Task<FileHandoffResult> exportDiagnostics() override;
  QCoro::Task<QString> diagnosticScreenText() override;
  bool isDiagnosticTextEmpty(const QString& text) const override;
  void setNotificationTexts(NotificationTexts texts) override;
  void setTrayLabels(TrayLabels labels) override;

  // --- ConnectionConfigSource ---
  QCoro::Task<PreparedConfig> prepare(std::optional<QString> targetTag, std::optional<QSet<QString>> onlyTags) override;
  QSet<QString> connectableTags() const override;
  std::optional<QString> currentOutboundsJson() const override { return std::nullopt; }
  QString currentRulesSignature() const override { return {}; }
  SubscriptionsSnapshot subscriptions() const override { return {}; }
  std::int64_t removalGeneration() const override { return 0; }

 private:
  void record(const QString& call, const QString& operation);
  void throwIfScripted(const QString& operation);

  EngineState state_;
  TrafficSeries series_;
  AppInfo appInfo_;
  SyncBroadcast<EngineState> states_;
  AsyncBroadcast<EngineEvent> events_;
  SyncBroadcast<TrafficSeries> traffic_;
  QStringList calls_;
  QHash<QString, MovaroFailure> failures_;
  QHash<QString, std::function<void()>> reactions_;
  std::optional<QString> nextId_;
  int added_ = 0;
  ConnectionChecker* checker_ = nullptr;
  bool scriptChecks_ = false;
  std::vector<std::shared_ptr<test::ScriptedConnectionCheck>> scriptedChecks_;
  ConnectionCheckContext checkContext_;
  std::optional<SharedFuture<void>> started_;
  std::optional<TrayLabels> lastTrayLabels_;
  std::optional<NotificationTexts> lastNotificationTexts_;
  std::vector<Completer<void>> refreshes_;
  std::vector<Completer<void>> latencyTests_;
  std::vector<Completer<QString>> diagnosticTexts_;
  std::vector<Completer<FileHandoffResult>> exports_;
};

}  // namespace movaro
