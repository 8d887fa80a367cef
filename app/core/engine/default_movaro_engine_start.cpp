// How the engine starts: reads what the platform, the stores and the shell know, then listens.
#include "core/engine/default_movaro_engine.h"

#include <utility>

#include "core/async/with_timeout.h"
#include "core/config/user_rule_book.h"
#include "core/contracts/app_link_source.h"
#include "core/contracts/desktop_shell.h"
#include "core/contracts/subscription_repository.h"
#include "core/contracts/tunnel_platform.h"
#include "core/engine/default_movaro_engine_private.h"
#include "core/engine/update_scheduler.h"
#include "core/runtime/default_connection_service.h"
#include "core/runtime/notification_center.h"
#include "core/selection/launch_auto_select.h"
#include "core/storage/earlier_state_merge.h"
#include "core/storage/preferences_store.h"
#include "core/storage/state_store.h"

namespace movaro {

using engine_detail::kTag;

QCoro::Task<> DefaultMovaroEngine::start() {
  // The first call creates the shared run; every later call awaits that same run, so runStart runs
  // once however often start is called.
  if (!startRun_) startRun_ = SharedFuture<void>::fromTask(runStart());
  SharedFuture<void> run = *startRun_;
  co_await run;
}

QCoro::Task<> DefaultMovaroEngine::runStart() {
  try {
    // The platform query is bounded by kStartQueryLimit; on timeout or failure appInfo_ stays as
    // it was.
    auto query = withTimeout(deps_.scheduler, kStartQueryLimit, deps_.platform.appInfo());
    const AppInfo platformInfo = co_await std::move(query);
    AppInfo merged;
    // Configured version and build win when they are non-empty; the kernel always comes from the
    // platform; the platform name is kept only when the platform gives none.
    merged.version = appInfo_.version.isEmpty() ? platformInfo.version : appInfo_.version;
    merged.build = appInfo_.build.isEmpty() ? platformInfo.build : appInfo_.build;
    merged.kernel = platformInfo.kernel;
    merged.platform = platformInfo.platform.isEmpty() ? appInfo_.platform : platformInfo.platform;
    appInfo_ = merged;
  } catch (...) {
    warn(QStringLiteral("appInfo failed: ") + describeException(std::current_exception()));
  }

  QString line = QStringLiteral("start: ") + appInfo_.platform + QLatin1Char(' ') + appInfo_.version;
  if (!appInfo_.kernel.isEmpty()) line += QStringLiteral(" kernel ") + appInfo_.kernel;
  info(line);

  try {
    auto load = deps_.repository.load();
    const SubscriptionLoadReport report = co_await std::move(load);
    if (report.unreadable) warn(QStringLiteral("state file unreadable; starting from an empty state"));
  } catch (...) {
    // A failed load is logged and start continues with whatever the repository holds.
    deps_.log.error(kTag, QStringLiteral("load subscriptions failed: ") + describeException(std::current_exception()));
  }

  // The repository loaded the state store before, so this answer is memoised.
  PersistedState persisted;
  bool storedStateRead = false;
  try {
    auto stored = deps_.stateStore.load();
    const StateLoadResult loaded = co_await std::move(stored);
    persisted = loaded.state;
    storedStateRead = true;
    // A notice is made only when there is something to report: a load that is not ok, or a
    // read-back or set-aside file.
    if (loaded.status != StateLoadStatus::ok || loaded.readBack || loaded.earlierFile || loaded.earlierUnreadable) {
      storedState_ = StoredStateNotice{loaded.status, loaded.filePath.value_or(QString()), loaded.setAside,
                                       loaded.keyLocked};
      storedState_->keyRefused = loaded.keyRefused;
      storedState_->readBack = loaded.readBack;
      storedState_->earlierFile = loaded.earlierFile;
      storedState_->earlierUnreadable = loaded.earlierUnreadable;
    }
  } catch (...) {
    warn(QStringLiteral("read stored state failed: ") + describeException(std::current_exception()));
  }
  if (const std::optional<UnreadableStoreFile> settings = deps_.preferences.unreadableAtOpen()) {
    // Unreadable settings alone still produce a notice, with status ok.
    if (!storedState_) storedState_ = StoredStateNotice{StateLoadStatus::ok, {}, false, false};
    storedState_->settings = settings;
  }
  rules_ = DefaultUserRuleBook().sanitize(persisted.userRules);
  // From here on, upsertRule and removeRule act on rules_ directly instead of holding the edits.
  rulesRead_ = true;
  if (!earlierRules_.isEmpty()) {
    rules_ = DefaultUserRuleBook().sanitize(mergeEarlierRules(rules_, std::exchange(earlierRules_, {})));
    // The merged list is saved only if the stored state was read, so a save never replaces a state
    // file that was not read.
    if (storedStateRead) detachLogged(persistRules(), QStringLiteral("persist rules"));
  }
  if (!heldRules_.isEmpty()) {
    // Held edits are replayed in order onto the loaded rules; an edit that no longer applies is
    // dropped with a warning.
    rules_ = heldRules_.replay(DefaultUserRuleBook(), rules_, [this](const QString& failure) {
      warn(QStringLiteral("held rule edit dropped: ") + failure);
    });
    if (storedStateRead) detachLogged(persistRules(), QStringLiteral("persist rules"));
    detachLogged(connection_->reload(ReloadTrigger::rulesChanged), QStringLiteral("reload"));
  }

  const SubscriptionsSnapshot snapshot = deps_.repository.snapshot();
  // The outbounds and target at start are kept as the baseline for later snapshots.
  lastOutboundsJson_ = snapshot.merged.outboundsJson;
  lastTarget_ = snapshot.connectionTarget();

  notifications_->appOpened();
  notifications_->update(NotificationCenterUpdate{prefs_.notificationsEnabled, snapshot.sources, std::nullopt});

  try {
    auto begin = backfill_.begin(persisted.subscriptionFetchRevision, snapshot.sources);
    co_await std::move(begin);
  } catch (...) {
    warn(QStringLiteral("metadata backfill failed: ") + describeException(std::current_exception()));
  }

  try {
    auto query = withTimeout(deps_.scheduler, kStartQueryLimit, deps_.shell.autoStartGet());
    const bool atLogin = co_await std::move(query);
    // The shell's real login item setting overrides the stored preference.
    if (atLogin != prefs_.launchAtLogin) {
      AppPreferences next = prefs_;
      next.launchAtLogin = atLogin;
      setPrefs(next);
    }
  } catch (...) {
    warn(QStringLiteral("autoStartGet failed: ") + describeException(std::current_exception()));
  }

  detachLogged(deps_.shell.setCloseBehavior(prefs_.keepRunningOnClose), QStringLiteral("setCloseBehavior"));

  // The subscriptions are kept in startListeners_ so that they stay active for the engine's
  // lifetime.
  startListeners_.push_back(deps_.shell.commands([this](const TrayCommand& command) { onTrayCommand(command); }));
  startListeners_.push_back(deps_.shell.beforeQuit([this] { return saveBeforeQuit(); }));
  startListeners_.push_back(deps_.links.links([this](const QString& url) { onLink(url); }));

  try {
    auto refresh = connection_->refreshFromSystem();
    co_await std::move(refresh);
  } catch (...) {
    warn(QStringLiteral("refreshFromSystem failed: ") + describeException(std::current_exception()));
  }

  // systemRead_ is set even when refreshFromSystem failed, so whatever waits on systemReadSignal_
  // is not left waiting.
  systemRead_ = true;
  systemReadSignal_.complete();

  started_ = true;
  emitState();

  updates_->start();

  // Auto connect runs only with a target and the tunnel off; launch auto selection runs only when
  // auto connect is off.
  if (prefs_.autoConnect) {
    if (deps_.repository.snapshot().connectionTarget() && connection_->snapshot().phase == ConnectionLayerPhase::off) {
      info(QStringLiteral("auto connect on launch"));
      detachLogged(connection_->connect(StartReason::autoConnectOnLaunch), QStringLiteral("auto connect"));
    }
  } else {
    detachLogged(launchAuto_->run(), QStringLiteral("launch auto select"));
  }

  try {
    // The launch URL is taken last, after the listeners and the first state are in place.
    auto take = deps_.links.takeLaunchUrl();
    const std::optional<QString> url = co_await std::move(take);
    if (url) onLink(*url);
  } catch (...) {
    warn(QStringLiteral("takeLaunchUrl failed: ") + describeException(std::current_exception()));
  }
}

}  // namespace movaro
