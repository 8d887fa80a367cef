#pragma once

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include "core/async/instant.h"
#include "core/async/release_at_rest.h"
#include "core/async/registration.h"
#include "core/async/sync_broadcast.h"
#include "core/engine/movaro_engine.h"
#include "core/update/update_controls.h"
#include "models/movaro_models.h"
#include "state/observable_value.h"
#include "state/change_notifier.h"

namespace movaro {

class AppLifecycleSource;
class Scheduler;

// The one state holder of the interface: mirrors the engine's state into view models, keeps
// the live traffic value, carries the engine's one-off events to the shell and forwards every
// user action. Listeners are told synchronously after each change of its plain fields;
// `traffic` has listeners of its own and replacing it notifies nobody else.
class MovaroController : public ChangeNotifier {
  Q_OBJECT

 public:
  // `updates` is none when the update centre could not be built. The scheduler gives the wall
  // clock for the connected time and the local time zone.
  MovaroController(MovaroEngine& engine, UpdateControls* updates, Scheduler& scheduler, AppLifecycleSource& lifecycle,
                   QObject* parent = nullptr);
  ~MovaroController() override;

  MovaroEngine& engine() const { return engine_; }
  UpdateControls* updates() const { return updates_; }
  // The update centre's latest state; the idle state without a centre.
  ObservableValue<UpdateState>& update() { return update_; }
  Scheduler& scheduler() const { return scheduler_; }
  // Freed memory goes back to the system once a connect came up or the nodes changed, and the
  // work around that has settled.
  const ReleaseAtRest& memoryRelease() const { return memoryRelease_; }

  MovaroPage page() const { return page_; }
  Appearance themeMode() const { return themeMode_; }
  AppLanguage language() const { return language_; }
  ProxyMode mode() const { return mode_; }
  RuleSource ruleSource() const { return ruleSource_; }
  ConnectionMethod connectionMethod() const { return connectionMethod_; }
  ConnectionPhase phase() const { return phase_; }
  const std::optional<QString>& failureText() const { return failureText_; }
  bool automaticSelection() const { return automaticSelection_; }
  bool autoConnect() const { return autoConnect_; }
  bool launchAtLogin() const { return launchAtLogin_; }
  bool keepRunningOnClose() const { return keepRunningOnClose_; }
  bool notificationsEnabled() const { return notificationsEnabled_; }
  bool notificationsBlocked() const { return notificationsBlocked_; }
  const QSet<QString>& expandedGroups() const { return expandedGroups_; }
  const QList<SiteRule>& rules() const { return rules_; }
  // One object per id for as long as the id exists; holders see later values.
  const QList<std::shared_ptr<Subscription>>& subscriptions() const { return subscriptions_; }
  ObservableValue<TrafficSnapshot>& traffic() { return traffic_; }
  const std::optional<QString>& selectedTag() const { return selectedTag_; }
  const std::optional<Instant>& connectedSince() const { return connectedSince_; }
  // Why the rules, subscriptions or selection shown are not saved; none while all is saved.
  const std::optional<StorageFailure>& unsaved() const { return unsaved_; }
  // Why the settings shown are not saved; none while the settings file holds them.
  const std::optional<StorageFailure>& settingsUnsaved() const { return settingsUnsaved_; }
  // Subscriptions and rules set aside when the keychain refused their key wait to be read back.
  bool earlierDataWaits() const;
  bool trafficLive() const { return trafficLive_; }

  std::optional<ProxyNode> currentNode() const;
  std::shared_ptr<Subscription> currentSubscription() const;
  QString kernelVersion() const;
  // The running application's version (the engine's application information); this build's own
  // when that carries none.
  QString appVersion() const;
  bool updateSupported() const { return updates_ && updates_->supported(); }

  [[nodiscard]] Registration importRequests(std::function<void(const QString&)> listener);
  [[nodiscard]] Registration linkErrors(std::function<void(const QString&)> listener);
  std::optional<QString> takePendingImport();
  std::optional<QString> takePendingLinkError();
  // The stored state that was not read at start, and what became of it later: each told once.
  [[nodiscard]] Registration storedStateNotices(std::function<void(const StoredStateNotice&)> listener);
  std::optional<StoredStateNotice> takePendingStoredStateNotice();

  QCoro::Task<> start();
  void setPage(MovaroPage page);
  void toggleGroup(const QString& subscriptionId);
  QCoro::Task<> toggleConnection(bool on);
  void setMode(ProxyMode mode);
  void setConnectionMethod(ConnectionMethod method);
  void setRuleSource(RuleSource source);
  void setThemeMode(Appearance mode);
  void setLanguage(AppLanguage language);
  void setKeepRunningOnClose(bool keep);
  void setAutoConnect(bool autoConnect);
  void setLaunchAtLogin(bool enabled);
  void setNotificationsEnabled(bool enabled);
  void openNotificationSettings();
  void reconcileNotifications();
  void setNotificationTexts(NotificationTexts texts);
  void setTrayLabels(TrayLabels labels);
  void setTrafficActive(bool active);
  void noteAppActive(bool active);

  // Raise MovaroValidationException with the engine's sentence for unusable input.
  std::shared_ptr<Subscription> addSubscription(const QString& name, const QString& url);
  void editSubscription(const QString& id, const QString& name, const QString& url);
  void upsertRule(RuleAction action, const QString& domain, std::optional<QString> id);

  void removeSubscription(const QString& id);
  QCoro::Task<> updateSubscription(const QString& id);
  void setUpdateFrequency(const QString& id, int hours);
  void setAutoUpdate(const QString& id, bool autoUpdate);
  void selectNode(const QString& tag);
  void selectAutomatic(const QString& subscriptionId);
  QCoro::Task<> testSubscription(const QString& subscriptionId);
  void removeRule(const QString& id);
  ConnectionCheckStream runConnectionCheck();
  QCoro::Task<QString> diagnosticText();
  bool isDiagnosticTextEmpty(const QString& text) const;
  // The sentence to show for a saved file, none when a share sheet took it. Raises
  // MovaroValidationException with the hand-off's sentence.
  QCoro::Task<std::optional<QString>> exportDiagnostics();

  // The update centre's operations; each does nothing without a centre.
  void checkForUpdates();
  void startUpdate();
  // `done` runs once the choice was written or refused (settingsUnsaved then tells which).
  void ignoreUpdate(std::function<void()> done = {});
  void postponeUpdate();
  void backgroundUpdateDownload();
  void updatePromptShown();
  void confirmMeteredUpdateDownload();
  void cancelMeteredUpdateDownload();
  void requestUpdateInstallPermission();
  void clearUpdateCheckResult();

  static TrafficSnapshot idleTraffic();

 private:
  void apply(const EngineState& state, bool notify);
  void syncSubscriptions(const QList<SubscriptionView>& views);
  std::shared_ptr<Subscription> viewModelOf(const SubscriptionView& view);
  void syncRules(const QList<UserRule>& rules);
  void syncTraffic(const EngineState& state);
  void onTraffic(const TrafficSeries& series);
  void onEvent(const EngineEvent& event);
  TrafficSnapshot trafficOf(const TrafficSeries& series) const;
  std::chrono::microseconds elapsed() const;
  void forward(QCoro::Task<> task);

  MovaroEngine& engine_;
  UpdateControls* updates_;
  Scheduler& scheduler_;
  AppLifecycleSource& lifecycle_;

  MovaroPage page_ = MovaroPage::home;
  Appearance themeMode_ = Appearance::system;
  AppLanguage language_ = AppLanguage::system;
  ProxyMode mode_ = ProxyMode::smart;
  RuleSource ruleSource_ = RuleSource::system;
  ConnectionMethod connectionMethod_ = ConnectionMethod::quick;
  ConnectionPhase phase_ = ConnectionPhase::disconnected;
  std::optional<QString> failureText_;
  bool automaticSelection_ = true;
  bool autoConnect_ = false;
  bool launchAtLogin_ = false;
  bool keepRunningOnClose_ = true;
  bool notificationsEnabled_ = false;
  bool notificationsBlocked_ = false;
  QSet<QString> expandedGroups_;
  QList<SiteRule> rules_;
  QList<std::shared_ptr<Subscription>> subscriptions_;
  ObservableValue<TrafficSnapshot> traffic_;
  ObservableValue<UpdateState> update_;
  QHash<QString, std::shared_ptr<Subscription>> cache_;
  SyncBroadcast<QString> importRequests_;
  SyncBroadcast<QString> linkErrors_;
  std::optional<QString> selectedTag_;
  std::optional<QString> pendingImport_;
  std::optional<QString> pendingLinkError_;
  std::optional<StorageFailure> unsaved_;
  std::optional<StorageFailure> settingsUnsaved_;
  std::optional<StoredStateNotice> storedState_;
  std::optional<StoredStateNotice> toldStoredState_;
  std::optional<StoredStateNotice> pendingStoredState_;
  SyncBroadcast<StoredStateNotice> storedStateNotices_;
  std::optional<Instant> connectedSince_;
  bool trafficLive_ = false;
  qsizetype nodeCount_ = 0;
  ReleaseAtRest memoryRelease_;

  // Last, so that they end first: no engine callback reaches a half-destroyed controller.
  Registration stateSubscription_;
  Registration eventSubscription_;
  Registration trafficSubscription_;
  Registration updateSubscription_;
};

}  // namespace movaro
