#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include "core/async/liveness.h"
#include "core/async/async_broadcast.h"
#include "core/async/registration.h"
#include "core/async/scheduler.h"
#include "core/async/shared_future.h"
#include "core/async/sync_broadcast.h"
#include "core/async/timer.h"
#include "core/config/control_endpoint.h"
#include "core/config/kernel_config_constants.h"
#include "core/async/cancel_token.h"
#include "core/engine/held_rule_edits.h"
#include "core/engine/metadata_backfill.h"
#include "core/engine/movaro_engine.h"
#include "core/engine/state_composer.h"
#include "core/model/tray.h"
#include "core/runtime/default_clock_calibrator.h"

namespace movaro {

class AppLinkSource;
class DefaultConnectionChecker;
class DefaultConnectionService;
class DefaultLatencyService;
class DefaultUpdateScheduler;
class DesktopShell;
class DiagnosticLog;
struct EarlierStateNews;
class FileHandoff;
class GroupAutoSelector;
class HttpTransport;
class KeyValueStore;
class LaunchAutoSelector;
class LocalCalendar;
class LocalNotifier;
class MonotonicClock;
class NotificationCenter;
class PreferencesStore;
class RulesetInstaller;
class StateStore;
class SubscriptionFetcher;
class SubscriptionRepository;
class TunnelPlatform;

// What the start-up code hands the engine; all of it is shared with other owners.
struct EngineDependencies {
  AppInfo appInfo;
  AppLinkSource& links;
  SubscriptionFetcher& fetcher;
  FileHandoff& fileHandoff;
  HttpTransport& http;
  KeyValueStore& store;
  DiagnosticLog& log;
  MonotonicClock& clock;
  LocalNotifier& notifier;
  PreferencesStore& preferences;
  // Absent where the platform has no local controller (macOS).
  std::function<ControlEndpoint()> controlEndpoint;
  RulesetInstaller& rulesets;
  DesktopShell& shell;
  StateStore& stateStore;
  SubscriptionRepository& repository;
  TunnelPlatform& platform;
  Scheduler& scheduler;
  const LocalCalendar& calendar;
  KernelConfigConstants constants = KernelConfigConstants::standard();
  DefaultClockCalibrator::Sources clockSources = DefaultClockCalibrator::Sources::standard();
};

class DefaultMovaroEngine final : public MovaroEngine {
 public:
  // Bounds the start's platform and shell queries, so that a start always gets past them.
  static constexpr std::chrono::seconds kStartQueryLimit{8};
  // How long failed rules wait before they are saved again without a new change.
  static constexpr std::chrono::seconds kRulesSaveRetry{30};
  // The same for settings that the settings file did not take.
  static constexpr std::chrono::seconds kSettingsSaveRetry{30};
  // The last save at quit ends within the 8 s the shell waits for it, so that its line is logged.
  static constexpr std::chrono::seconds kLastSaveLimit{7};

  explicit DefaultMovaroEngine(EngineDependencies dependencies);
  ~DefaultMovaroEngine() override;
  DefaultMovaroEngine(const DefaultMovaroEngine&) = delete;
  DefaultMovaroEngine& operator=(const DefaultMovaroEngine&) = delete;

  QCoro::Task<> start() override;

  EngineState state() const override { return state_; }
  [[nodiscard]] Registration stateChanges(std::function<void(const EngineState&)> listener) override;
  [[nodiscard]] Registration events(std::function<void(const EngineEvent&)> listener) override;
  TrafficSeries traffic() const override;
  [[nodiscard]] Registration trafficChanges(std::function<void(const TrafficSeries&)> listener) override;
  std::optional<QString> connectionTarget() const override;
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

  // The configuration source of the connection and latency services.
  QCoro::Task<PreparedConfig> prepare(std::optional<QString> targetTag,
                                      std::optional<QSet<QString>> onlyTags) override;
  QSet<QString> connectableTags() const override;
  std::optional<QString> currentOutboundsJson() const override;
  QString currentRulesSignature() const override;
  SubscriptionsSnapshot subscriptions() const override;
  std::int64_t removalGeneration() const override { return removalGeneration_; }

 private:
  QCoro::Task<> runStart();
  void emitState();
  void pushTray();
  void setPrefs(AppPreferences preferences);
  void onSubscriptionsChanged(const SubscriptionsSnapshot& snapshot);
  void onConnectionChanged(const ConnectionSnapshot& snapshot);
  void onTrayCommand(const TrayCommand& command);
  void onLink(const QString& url);
  QCoro::Task<> scheduledRefresh(QString id);
  // Offline only when the platform says there is no network; no answer within 3 s counts as online.
  QCoro::Task<bool> online();
  // Resolves once the start has read the tunnel's state (at once when no start runs).
  QCoro::Task<> afterSystemRead();
  bool changePrefs(const std::function<void(AppPreferences&)>& change);
  QCoro::Task<> applyRoutingMode(RoutingMode mode, RoutingMode previous);
  void applyNotificationsEnabled(bool enabled);
  void applyRules(QList<UserRule> rules);
  // A file set aside for a refused key was read back during the run, or its key no longer opens it.
  void takeEarlier(const EarlierStateNews& news);
  QCoro::Task<> persistRules();
  QCoro::Task<> persistPrefs();
  // Writes the kept settings the store does not hold yet; why the first one was not taken.
  QCoro::Task<std::optional<StorageFailure>> writeKeptSettings();
  QCoro::Task<> lastSave();
  // The shell is about to end the application: what is not saved is saved once more, and what
  // still is not is logged as lost.
  QCoro::Task<> saveBeforeQuit();
  QCoro::Task<> finishRemoval(QString id, bool heldSelected);
  QCoro::Task<> runRemoval(QString id, bool heldSelected);
  // Runs `task` without awaiting it; a failure becomes a warn line "<what> failed: <error>".
  template <typename T>
  void detachLogged(QCoro::Task<T> task, QString what);
  void info(const QString& message);
  void warn(const QString& message);

  EngineDependencies deps_;
  AppPreferences prefs_;
  AppInfo appInfo_;
  EngineStateComposer composer_;
  MetadataBackfill backfill_;
  std::unique_ptr<DefaultClockCalibrator> calibrator_;
  std::unique_ptr<DefaultConnectionService> connection_;
  std::unique_ptr<DefaultLatencyService> latency_;
  std::unique_ptr<DefaultConnectionChecker> checker_;
  std::unique_ptr<DefaultUpdateScheduler> updates_;
  std::unique_ptr<GroupAutoSelector> groupAuto_;
  std::unique_ptr<LaunchAutoSelector> launchAuto_;
  std::unique_ptr<NotificationCenter> notifications_;

  EngineState state_;
  QList<UserRule> rules_;
  bool started_ = false;
  std::optional<SharedFuture<void>> startRun_;
  std::optional<QString> localFailure_;
  QSet<QString> removing_;
  std::int64_t removalGeneration_ = 0;
  bool notificationsBlocked_ = false;
  std::optional<QString> lastOutboundsJson_;
  std::optional<QString> lastTarget_;
  std::optional<TrayModel> lastTray_;
  std::optional<TrayLabels> lastLabels_;
  std::optional<NotificationTexts> lastTexts_;
  bool requestingPermission_ = false;
  bool systemRead_ = false;
  bool rulesRead_ = false;
  HeldRuleEdits heldRules_;
  // Rules read back before the stored ones were read; they join them then.
  QList<UserRule> earlierRules_;
  std::optional<StorageFailure> rulesSaveFailure_;
  Timer rulesSaveRetry_;
  // Only the newest save may tell that what is shown is saved.
  std::uint64_t rulesSaveGeneration_ = 0;
  std::optional<StorageFailure> prefsSaveFailure_;
  // Settings of other parts (keepSetting) until the store reads them back.
  QMap<QString, qint64> keptSettings_;
  Timer prefsSaveRetry_;
  std::uint64_t prefsSaveGeneration_ = 0;
  std::optional<StoredStateNotice> storedState_;
  std::optional<CancelToken> checkToken_;
  Completer<void> systemReadSignal_;

  SyncBroadcast<EngineState> states_;
  AsyncBroadcast<EngineEvent> events_;
  std::vector<Registration> subscriptions_;
  std::vector<Registration> startListeners_;
  Liveness alive_;
};

}  // namespace movaro
