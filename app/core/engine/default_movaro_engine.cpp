/*
 * Builds the engine's services, keeps one composed engine state current, and turns user, tray and
 * link commands into service calls. The constructor creates the clock calibrator first, then the
 * connection, latency and check services that hold it, then the update scheduler, the two
 * auto-selectors and the notification centre, each fed by lambdas that read live state. Every
 * change from the repository, connection, latency or state store ends in `emitState`, which
 * recomposes the whole state, publishes it and pushes the tray model. Settings are written in the
 * background, and a generation counter lets only the newest write decide the saved/unsaved flag.
 * The destructor ends liveness before it tears anything down, so coroutines that resume later
 * return without touching members.
 */
#include "core/engine/default_movaro_engine.h"

#include <utility>

#include "core/async/detach.h"
#include "core/async/settle.h"
#include "core/async/with_timeout.h"
#include "core/config/user_rule_book.h"
#include "core/contracts/app_link_source.h"
#include "core/contracts/desktop_shell.h"
#include "core/contracts/local_notifier.h"
#include "core/contracts/subscription_repository.h"
#include "core/contracts/tunnel_platform.h"
#include "core/diag/diagnostic_log.h"
#include "core/engine/config_preparation.h"
#include "core/engine/default_movaro_engine_private.h"
#include "core/engine/update_scheduler.h"
#include "core/model/failure.h"
#include "core/model/user_messages.h"
#include "core/runtime/connection_checker.h"
#include "core/runtime/default_connection_service.h"
#include "core/runtime/default_latency_service.h"
#include "core/runtime/notification_center.h"
#include "core/selection/auto_node_selector.h"
#include "core/selection/default_selection.h"
#include "core/selection/group_auto_select.h"
#include "core/selection/launch_auto_select.h"
#include "core/storage/preferences_store.h"
#include "core/storage/state_store.h"
#include "core/subscription/import_links.h"
#include "core/subscription/subscription_rules.h"

namespace movaro {

namespace {

using engine_detail::kTag;
using engine_detail::nodeSelector;

// Maps a storage failure kind to the short text used in the "settings not saved" warning. `other`,
// and any value the switch does not list, falls through to "other".
QString kindName(StorageFailureKind kind) {
  switch (kind) {
    case StorageFailureKind::diskFull: return QStringLiteral("disk full");
    case StorageFailureKind::readOnly: return QStringLiteral("read-only");
    case StorageFailureKind::denied: return QStringLiteral("denied");
    case StorageFailureKind::keyLocked: return QStringLiteral("key locked");
    case StorageFailureKind::keyUnavailable: return QStringLiteral("key unavailable");
    case StorageFailureKind::writesOff: return QStringLiteral("writes off");
    case StorageFailureKind::other: break;
  }
  return QStringLiteral("other");
}

// Awaits the calibrator's task and discards its result, so the launch port can hand back a plain
// void task.
QCoro::Task<> calibrate(ClockCalibrator* calibrator) {
  auto task = calibrator->ensureCalibrated();
  co_await std::move(task);
}

}  // namespace

// A function-local static, built once on first use and shared by both auto-selectors. C++11 makes
// that first construction thread-safe.
const DefaultNodeSelector& engine_detail::nodeSelector() {
  static const DefaultNodeSelector selector;
  return selector;
}

// Members are initialised in declaration order, so `deps_` is ready before `prefs_` reads the
// stored preferences from it synchronously.
DefaultMovaroEngine::DefaultMovaroEngine(EngineDependencies dependencies)
    : deps_(std::move(dependencies)),
      prefs_(deps_.preferences.read()),
      appInfo_(deps_.appInfo),
      composer_(deps_.calendar),
      backfill_(deps_.stateStore, deps_.log) {
  // Comes first because the connection, latency and check services all take a reference to it.
  calibrator_ = std::make_unique<DefaultClockCalibrator>(deps_.http, deps_.log, deps_.clock, deps_.platform,
                                                         deps_.store, deps_.scheduler, deps_.clockSources);
  // The engine passes itself as the config source. The first lambda reports whether the composer
  // has a plan message for the current subscriptions at this moment. The second reads
  // `prefs_.tunnelMethod` on each call, so a later method change reaches the service without
  // rebuilding it.
  connection_ = std::make_unique<DefaultConnectionService>(
      DefaultConnectionService::Dependencies{*calibrator_, *this, deps_.log, deps_.clock, deps_.platform, deps_.store,
                                             deps_.scheduler},
      prefs_.routingMode,
      [this] { return composer_.planMessage(deps_.repository.snapshot(), deps_.scheduler.now()).has_value(); },
      [this] { return prefs_.tunnelMethod; });
  latency_ = std::make_unique<DefaultLatencyService>(DefaultLatencyService::Dependencies{
      *calibrator_, *this, *connection_, deps_.log, deps_.clock, deps_.platform, deps_.scheduler});
  checker_ = std::make_unique<DefaultConnectionChecker>(deps_.platform, deps_.http, *latency_, *calibrator_, deps_.log,
                                                        deps_.scheduler, deps_.constants);

  // Only macOS and Windows get a periodic update period; on any other platform `period` stays
  // empty.
  const PlatformKind kind = deps_.platform.capabilities().kind;
  std::optional<Scheduler::Duration> period;
  if (kind == PlatformKind::macos || kind == PlatformKind::windows) period = DefaultUpdateScheduler::kDesktopPeriod;
  // Each port reads the repository at call time rather than holding a snapshot, so the scheduler
  // always sees current sources and refreshes.
  UpdateSchedulerPorts schedulerPorts{
      [this] { return deps_.repository.snapshot().sources; },
      [this] { return deps_.repository.snapshot().refreshingIds; },
      [this](QString id) { return scheduledRefresh(std::move(id)); },
      [this](const SubscriptionSource& source) { return backfill_.needs(source); },
  };
  updates_ = std::make_unique<DefaultUpdateScheduler>(period, std::move(schedulerPorts), deps_.log, deps_.scheduler);

  // Selecting in a group runs a latency round limited to that subscription, reads the results,
  // then selects through the connection service and records the choice in the repository.
  GroupAutoSelectPorts groupPorts{
      [this] { return deps_.repository.snapshot(); },
      [this] { return latency_->snapshot().results(); },
      [this](QString id) { return latency_->runRound(std::optional<QString>(std::move(id))); },
      [this](QString tag, bool userInitiated) { return connection_->selectNode(std::move(tag), userInitiated); },
      [this](const QString& tag) { deps_.repository.select(tag); },
  };
  groupAuto_ = std::make_unique<GroupAutoSelector>(std::move(groupPorts), nodeSelector(), deps_.log);

  LaunchAutoSelectPorts launchPorts{
      [this] { return prefs_.automaticSelection; },
      [this] { return prefs_.autoSelectFastestOnLaunch; },
      [this] { return prefs_.autoConnect; },
      [this] { return deps_.repository.snapshot(); },
      [this] { return connection_->refreshFromSystem(); },
      [this] { return connection_->snapshot(); },
      [this] {
        // A round counts as busy while it runs and also while a request for one is pending, so
        // launch selection does not start a second round.
        const LatencyRoundState& round = latency_->snapshot().round();
        return round.running() || round.requestedBy().has_value();
      },
      [this] { return calibrate(calibrator_.get()); },
      [this] { return latency_->runRound(std::nullopt); },
      [this] { return latency_->snapshot().results(); },
      [this](const QString& tag) { deps_.repository.select(tag); },
  };
  launchAuto_ = std::make_unique<LaunchAutoSelector>(std::move(launchPorts), nodeSelector(), deps_.log);

  notifications_ = std::make_unique<NotificationCenter>(deps_.notifier, deps_.store, deps_.log, deps_.scheduler);

  // The registrations are kept in `subscriptions_`. The destructor clears them before resetting
  // the services, so no callback reaches a half-destroyed engine.
  subscriptions_.push_back(
      deps_.repository.changes([this](const SubscriptionsSnapshot& snapshot) { onSubscriptionsChanged(snapshot); }));
  subscriptions_.push_back(
      connection_->changes([this](const ConnectionSnapshot& snapshot) { onConnectionChanged(snapshot); }));
  subscriptions_.push_back(latency_->changes([this](const LatencySnapshot&) { emitState(); }));
  subscriptions_.push_back(deps_.stateStore.earlierStates([this](const EarlierStateNews& news) { takeEarlier(news); }));
  subscriptions_.push_back(
      connection_->incidents([this](const ConnectionIncident& incident) { notifications_->onIncident(incident); }));

  // The first state is composed but not published, since no listener exists yet. `unsaved`,
  // `settingsUnsaved` and `storedState` keep their defaults until the first `emitState`.
  state_ = composer_.compose(ComposeInput{deps_.repository.snapshot(), connection_->snapshot(), latency_->snapshot(),
                                          prefs_, rules_, removing_, localFailure_, notificationsBlocked_,
                                          deps_.scheduler.now()});
}

// `alive_.end()` runs first so that pending coroutines see `!alive` after their await. Listeners
// go next, then the services in reverse order of dependency; the calibrator goes last because the
// others hold references to it.
DefaultMovaroEngine::~DefaultMovaroEngine() {
  alive_.end();
  startListeners_.clear();
  subscriptions_.clear();
  notifications_.reset();
  launchAuto_.reset();
  groupAuto_.reset();
  updates_.reset();
  checker_.reset();
  latency_.reset();
  connection_.reset();
  calibrator_.reset();
}

void DefaultMovaroEngine::info(const QString& message) { deps_.log.info(kTag, message); }
void DefaultMovaroEngine::warn(const QString& message) { deps_.log.warn(kTag, message); }

Registration DefaultMovaroEngine::stateChanges(std::function<void(const EngineState&)> listener) {
  return states_.listen(std::move(listener));
}

Registration DefaultMovaroEngine::events(std::function<void(const EngineEvent&)> listener) {
  return events_.listen(std::move(listener));
}

TrafficSeries DefaultMovaroEngine::traffic() const { return connection_->traffic(); }

Registration DefaultMovaroEngine::trafficChanges(std::function<void(const TrafficSeries&)> listener) {
  return connection_->trafficChanges(std::move(listener));
}

std::optional<QString> DefaultMovaroEngine::connectionTarget() const {
  return deps_.repository.snapshot().connectionTarget();
}

// Recomposes from every source on each call instead of patching fields, so the order of change
// events cannot leave the state stale.
void DefaultMovaroEngine::emitState() {
  state_ = composer_.compose(ComposeInput{deps_.repository.snapshot(), connection_->snapshot(), latency_->snapshot(),
                                          prefs_, rules_, removing_, localFailure_, notificationsBlocked_,
                                          deps_.scheduler.now()});
  // A rules save failure takes precedence over the repository's own unsaved flag.
  state_.unsaved = rulesSaveFailure_ ? rulesSaveFailure_ : deps_.repository.snapshot().unsaved;
  state_.settingsUnsaved = prefsSaveFailure_;
  state_.storedState = storedState_;
  // A listener may call `emitState` again and replace `state_`; publishing a local copy keeps the
  // value being delivered unchanged.
  const EngineState composed = state_;
  states_.publish(composed);
  pushTray();
}

void DefaultMovaroEngine::pushTray() {
  // Reads the newest state: a listener above may have emitted again.
  TrayModel model = composer_.trayModel(state_, deps_.repository.snapshot(), connection_->snapshot().phase);
  // Unchanged tray models are dropped, so the shell receives only real changes.
  if (lastTray_ && *lastTray_ == model) return;
  lastTray_ = model;
  deps_.shell.pushTray(std::move(model));
}

// Stores the preferences and starts a background write. It does not publish state; `changePrefs`
// and `setRoutingMode` do that.
void DefaultMovaroEngine::setPrefs(AppPreferences preferences) {
  prefs_ = std::move(preferences);
  detachLogged(persistPrefs(), QStringLiteral("write preferences"));
}

// Each call takes a new generation number. For example, write A takes 1 and write B takes 2; if A
// finishes after B has started, 1 != 2 and A returns without touching `prefsSaveFailure_`.
QCoro::Task<> DefaultMovaroEngine::persistPrefs() {
  const std::uint64_t generation = ++prefsSaveGeneration_;
  auto write = deps_.preferences.write(prefs_);
  const auto alive = alive_.watch();
  std::optional<StorageFailure> failure = co_await std::move(write);
  if (!alive) co_return;
  auto kept = writeKeptSettings();
  const std::optional<StorageFailure> keptFailure = co_await std::move(kept);
  // A newer write is under way: its answer tells.
  if (!alive || generation != prefsSaveGeneration_) co_return;
  // A failed write is forgiven when reading the store back already gives the current settings.
  // `launchAtLogin` is copied across first because the file does not decide it.
  if (failure) {
    AppPreferences stored = deps_.preferences.read();
    // The login item keeps its own state, and every start reads it back from there.
    stored.launchAtLogin = prefs_.launchAtLogin;
    if (stored == prefs_) failure.reset();
  }
  // A kept-settings failure is reported only when the preferences themselves were saved.
  if (!failure) failure = keptFailure;
  // The warning and the state update fire only when the failure changes, so repeated retries with
  // the same failure stay quiet.
  const bool changed = failure != prefsSaveFailure_;
  prefsSaveFailure_ = failure;
  if (failure) {
    if (changed) warn(QStringLiteral("settings not saved: ") + kindName(failure->kind) +
                      (failure->detail.isEmpty() ? QString() : QStringLiteral(" (") + failure->detail + u')'));
    // While saving fails, each attempt schedules the next one after `kSettingsSaveRetry` (30 s). A
    // success cancels the pending retry.
    prefsSaveRetry_ = deps_.scheduler.singleShot(kSettingsSaveRetry, [this] {
      detachLogged(persistPrefs(), QStringLiteral("write preferences"));
    });
  } else {
    prefsSaveRetry_.cancel();
  }
  if (changed) emitState();
}

// The final save is capped at `kLastSaveLimit`. `settle` turns both a thrown error and a timeout
// into `error`, which counts as not finished.
QCoro::Task<> DefaultMovaroEngine::saveBeforeQuit() {
  const auto alive = alive_.watch();
  auto save = withTimeout(deps_.scheduler, kLastSaveLimit, lastSave());
  const bool finished = !(co_await settle(std::move(save))).error;
  if (!alive) co_return;
  // Lists each kind of data still unsaved after the attempt, plus the timeout, in one log line.
  QStringList lost;
  if (rulesSaveFailure_) lost.append(QStringLiteral("rules"));
  const UnsavedSubscriptionData subscriptions = deps_.repository.unsavedData();
  if (subscriptions.subscriptions) lost.append(QStringLiteral("subscriptions"));
  if (subscriptions.selection) lost.append(QStringLiteral("selection"));
  if (prefsSaveFailure_) lost.append(QStringLiteral("settings"));
  if (!finished) lost.append(QStringLiteral("a save not finished in time"));
  if (lost.isEmpty()) {
    info(QStringLiteral("quit: everything shown is saved"));
  } else {
    deps_.log.error(kTag, QStringLiteral("quit with unsaved changes; lost: ") + lost.join(QStringLiteral(", ")));
  }
}

// The order matters: first the store's pending save settles, then rules that can be retried,
// subscriptions and settings are saved again. Each step checks liveness after its await.
QCoro::Task<> DefaultMovaroEngine::lastSave() {
  const auto alive = alive_.watch();
  // A save still under way (a large state is encrypted on a worker) tells its outcome first.
  auto queued = deps_.stateStore.settled();
  co_await std::move(queued);
  if (!alive) co_return;
  if (rulesSaveFailure_ && rulesSaveFailure_->retries()) {
    auto rules = persistRules();
    co_await std::move(rules);
    if (!alive) co_return;
  }
  if (deps_.repository.snapshot().unsaved) {
    auto subscriptions = deps_.repository.saveAgain();
    co_await std::move(subscriptions);
    if (!alive) co_return;
  }
  if (prefsSaveFailure_) {
    auto settings = persistPrefs();
    co_await std::move(settings);
  }
}

// A reload runs only when the merged outbounds or the connection target changed, and only after
// start. A change that leaves both alone only republishes state.
void DefaultMovaroEngine::onSubscriptionsChanged(const SubscriptionsSnapshot& snapshot) {
  const std::optional<QString> target = snapshot.connectionTarget();
  const bool changed = snapshot.merged.outboundsJson != lastOutboundsJson_ || target != lastTarget_;
  lastOutboundsJson_ = snapshot.merged.outboundsJson;
  lastTarget_ = target;
  notifications_->update(NotificationCenterUpdate{std::nullopt, snapshot.sources, std::nullopt});
  if (changed && started_) {
    detachLogged(connection_->reload(ReloadTrigger::subscriptionsChanged), QStringLiteral("reload"));
  }
  emitState();
}

// Entering connecting or on clears the local failure left by an earlier refused attempt.
void DefaultMovaroEngine::onConnectionChanged(const ConnectionSnapshot& snapshot) {
  if (snapshot.phase == ConnectionLayerPhase::connecting || snapshot.phase == ConnectionLayerPhase::on) {
    localFailure_.reset();
  }
  emitState();
}

// An open command only publishes the page. Any other command toggles: it disconnects when on or
// connecting, opens "home" when there is nothing to connect to, and connects otherwise.
void DefaultMovaroEngine::onTrayCommand(const TrayCommand& command) {
  if (const auto* open = std::get_if<TrayOpen>(&command)) {
    events_.publish(OpenPageEvent{toName(open->page)});
    return;
  }
  const ConnectionLayerPhase phase = connection_->snapshot().phase;
  if (phase == ConnectionLayerPhase::on || phase == ConnectionLayerPhase::connecting) {
    detachLogged(setConnection(false), QStringLiteral("tray toggle"));
  } else if (!connectionTarget()) {
    events_.publish(OpenPageEvent{QStringLiteral("home")});
  } else {
    detachLogged(setConnection(true), QStringLiteral("tray toggle"));
  }
}

// A link the parser rejects outright is ignored without a message; only an explicit parse error
// reaches the user.
void DefaultMovaroEngine::onLink(const QString& url) {
  const std::optional<DeepLinkRequest> request = DefaultImportLinkRules().parseDeepLink(url);
  if (!request) return;
  if (const auto* import = std::get_if<DeepLinkImport>(&*request)) {
    events_.publish(ImportRequestEvent{import->url});
  } else if (const auto* failure = std::get_if<DeepLinkError>(&*request)) {
    events_.publish(ImportErrorEvent{DefaultUserFacingMessages().error(failure->message)});
  }
}

// Any exception, the 3 s timeout included, counts as online, so a broken network query never
// blocks connecting.
QCoro::Task<bool> DefaultMovaroEngine::online() {
  try {
    auto query = withTimeout(deps_.scheduler, std::chrono::seconds(3), deps_.platform.currentNetwork());
    const NetworkSnapshot network = co_await std::move(query);
    co_return network.kind != NetworkKind::none;
  } catch (...) {
    co_return true;
  }
}

// Returns at once when no start has run or the system state was already read; otherwise it waits
// on the signal the start completes.
QCoro::Task<> DefaultMovaroEngine::afterSystemRead() {
  if (!startRun_ || systemRead_) co_return;
  SharedFuture<void> read = systemReadSignal_.future();
  co_await read;
}

// Subscriptions being removed, and ids no longer in the repository, are skipped.
QCoro::Task<> DefaultMovaroEngine::scheduledRefresh(QString id) {
  if (removing_.contains(id)) co_return;
  const std::optional<SubscriptionSource> source = deps_.repository.snapshot().sourceById(id);
  if (!source) co_return;
  const bool backfill = backfill_.needs(*source);
  // A source needing a metadata backfill is refreshed even when not yet due, but only while
  // online.
  if (!backfill && !SubscriptionSourceRules::isDueForAutoUpdate(*source, deps_.scheduler.now())) co_return;
  if (backfill) {
    auto check = online();
    if (!co_await std::move(check)) co_return;
    // Marked done before the refresh, so the backfill is not retried for this id even if the
    // refresh fails.
    backfill_.markDone(id);
  }
  auto refresh = deps_.repository.refresh(id);
  co_await std::move(refresh);
  if (backfill) {
    auto finish = backfill_.maybeFinish(deps_.repository.snapshot().sources);
    co_await std::move(finish);
  }
}

// ConnectionConfigSource

QCoro::Task<PreparedConfig> DefaultMovaroEngine::prepare(std::optional<QString> targetTag,
                                                         std::optional<QSet<QString>> onlyTags) {
  // Read once, before the first await, so that the signature and the rules built in agree.
  ConfigPrepareInput input{deps_.repository.snapshot().merged, prefs_, rules_,
                           configTargetFor(deps_.platform.capabilities(), prefs_.tunnelMethod)};
  // The ports carry the services config preparation needs, including a kernel config builder made
  // from the same constants.
  ConfigPreparePorts ports{deps_.log, deps_.rulesets, deps_.store, deps_.controlEndpoint, deps_.constants,
                           TargetKernelConfigBuilder(deps_.constants)};
  auto task = prepareConfig(std::move(input), std::move(targetTag), std::move(onlyTags), std::move(ports));
  PreparedConfig prepared = co_await std::move(task);
  co_return prepared;
}

// Collects the tags of connectable merged nodes; the set collapses any duplicate tags.
QSet<QString> DefaultMovaroEngine::connectableTags() const {
  QSet<QString> tags;
  for (const NodeEntry& entry : deps_.repository.snapshot().merged.connectable()) tags.insert(entry.tag);
  return tags;
}

std::optional<QString> DefaultMovaroEngine::currentOutboundsJson() const {
  return deps_.repository.snapshot().merged.outboundsJson;
}

// The signature depends on both the rule source setting and the current rule list.
QString DefaultMovaroEngine::currentRulesSignature() const {
  return DefaultUserRuleBook().signature(prefs_.ruleSource, rules_);
}

SubscriptionsSnapshot DefaultMovaroEngine::subscriptions() const { return deps_.repository.snapshot(); }

// Operations

bool DefaultMovaroEngine::changePrefs(const std::function<void(AppPreferences&)>& change) {
  // Edits a copy and compares it. If the change leaves the preferences equal, nothing is written
  // or published and false is returned; `setRuleSource` uses that to skip the reload.
  AppPreferences next = prefs_;
  change(next);
  if (next == prefs_) return false;
  setPrefs(next);
  emitState();
  return true;
}

void DefaultMovaroEngine::setLanguage(AppLanguage language) {
  changePrefs([language](AppPreferences& p) { p.language = language; });
}

void DefaultMovaroEngine::setAppearance(Appearance appearance) {
  changePrefs([appearance](AppPreferences& p) { p.appearance = appearance; });
}

void DefaultMovaroEngine::setAutoConnect(bool autoConnect) {
  changePrefs([autoConnect](AppPreferences& p) { p.autoConnect = autoConnect; });
}

// The shell is told the close behaviour even when the preference was already equal.
void DefaultMovaroEngine::setKeepRunningOnClose(bool keep) {
  changePrefs([keep](AppPreferences& p) { p.keepRunningOnClose = keep; });
  detachLogged(deps_.shell.setCloseBehavior(keep), QStringLiteral("setCloseBehavior"));
}

void DefaultMovaroEngine::setRuleSource(UserRuleSource source) {
  if (!changePrefs([source](AppPreferences& p) { p.ruleSource = source; })) return;
  detachLogged(connection_->reload(ReloadTrigger::rulesChanged), QStringLiteral("reload"));
}

// Going to the background only informs the connection service. Coming to the foreground also lets
// updates run and reconciles notifications.
void DefaultMovaroEngine::setForeground(bool foreground) {
  connection_->setForeground(foreground);
  if (!foreground) return;
  updates_->onForeground();
  detachLogged(reconcileNotifications(), QStringLiteral("reconcile notifications"));
}

void DefaultMovaroEngine::setAppActive(bool active) { notifications_->setActive(active); }

// Connecting first waits for the start to read the tunnel state, and it acts only from `off`. The
// checks run in a fixed order (a target first, then the network), and each refusal shows a fixed
// local message.
QCoro::Task<> DefaultMovaroEngine::setConnection(bool on) {
  if (on) {
    auto wait = afterSystemRead();
    co_await std::move(wait);
    if (connection_->snapshot().phase != ConnectionLayerPhase::off) co_return;
    localFailure_.reset();
    if (!connectionTarget()) {
      localFailure_ = QStringLiteral("先添加订阅并选择一条线路");
      emitState();
      co_return;
    }
    auto check = online();
    const bool isOnline = co_await std::move(check);
    if (!isOnline) {
      localFailure_ = QStringLiteral("当前没有网络连接。");
      emitState();
      co_return;
    }
    // Publishes once before connecting, so the cleared local failure disappears before the
    // attempt.
    emitState();
    auto connect = connection_->connect(StartReason::user);
    co_await std::move(connect);
    co_return;
  }
  // Turning off disconnects when connecting or on. When already off it clears the local message
  // and acknowledges the service's failure. Any other phase is left alone.
  const ConnectionLayerPhase phase = connection_->snapshot().phase;
  if (phase == ConnectionLayerPhase::connecting || phase == ConnectionLayerPhase::on) {
    auto stop = connection_->disconnect(StopReason::user);
    co_await std::move(stop);
  } else if (phase == ConnectionLayerPhase::off) {
    localFailure_.reset();
    connection_->acknowledgeFailure();
    emitState();
  }
}

// Unsupported or unchanged methods are ignored. When connected, the connection is stopped and
// restarted with the new method; if the stop fails, the previous method is restored.
QCoro::Task<> DefaultMovaroEngine::setTunnelMethod(TunnelMethod method) {
  if (method == prefs_.tunnelMethod || !deps_.platform.capabilities().methods.contains(method)) co_return;
  const TunnelMethod previous = prefs_.tunnelMethod;
  changePrefs([method](AppPreferences& p) { p.tunnelMethod = method; });
  const ConnectionLayerPhase phase = connection_->snapshot().phase;
  if (phase != ConnectionLayerPhase::on && phase != ConnectionLayerPhase::connecting) co_return;
  auto stop = connection_->disconnect(StopReason::switchingMethod);
  const bool stopped = co_await std::move(stop);
  if (stopped) {
    auto connect = connection_->connect(StartReason::user);
    co_await std::move(connect);
  } else {
    changePrefs([previous](AppPreferences& p) { p.tunnelMethod = previous; });
  }
}

// Returns early only when both the stored and the live mode already match, so a live mode that
// drifted from the preference is applied again.
void DefaultMovaroEngine::setRoutingMode(RoutingMode mode) {
  if (mode == prefs_.routingMode && mode == connection_->snapshot().routingMode) return;
  const RoutingMode previous = prefs_.routingMode;
  AppPreferences next = prefs_;
  next.routingMode = mode;
  setPrefs(next);
  detachLogged(applyRoutingMode(mode, previous), QStringLiteral("setMode"));
  emitState();
}

// When applying fails, the preference is reverted only if it still holds `mode`; a newer choice
// made meanwhile is kept.
QCoro::Task<> DefaultMovaroEngine::applyRoutingMode(RoutingMode mode, RoutingMode previous) {
  auto task = connection_->setMode(mode);
  const std::exception_ptr failure = (co_await settle(std::move(task))).error;
  if (!failure) co_return;
  warn(QStringLiteral("setMode failed: ") + describeException(failure));
  if (prefs_.routingMode == mode) changePrefs([previous](AppPreferences& p) { p.routingMode = previous; });
}

// The answer comes from setting the shell value, or failing that from reading it, or failing both
// from the stored preference. The preference is then set to that answer.
QCoro::Task<bool> DefaultMovaroEngine::setLaunchAtLogin(bool enabled) {
  std::optional<bool> result;
  try {
    auto set = deps_.shell.autoStartSet(enabled);
    result = co_await std::move(set);
  } catch (...) {
    warn(QStringLiteral("autoStartSet failed: ") + describeException(std::current_exception()));
  }
  if (!result) {
    try {
      auto get = deps_.shell.autoStartGet();
      result = co_await std::move(get);
    } catch (...) {
      result = prefs_.launchAtLogin;  // the shell answers nothing: keep the stored value
    }
  }
  // `result` always holds a value here: either a shell call returned one, or the last catch filled
  // it.
  const bool answer = *result;
  changePrefs([answer](AppPreferences& p) { p.launchAtLogin = answer; });
  co_return answer;
}

}  // namespace movaro
