/*
 * Adapts the engine's state, events and traffic into the fields that screens read, and routes
 * screen actions back to the engine and to the optional update controller. Each engine state
 * change runs apply, which copies preferences, rebuilds subscription and rule view models,
 * refreshes traffic and then emits changed. Events become page switches, or import and link-error
 * notices that are both published and kept pending for a screen that opens later. Asynchronous
 * actions that nobody awaits are detached through forward. Subscription models are cached by id,
 * so a screen holding one sees later updates in the same object.
 */
#include "state/movaro_controller.h"

#include <QFileInfo>

#include "app_version.h"
#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "core/model/failure.h"
#include "core/model/subscription_frequency.h"
#include "state/app_lifecycle.h"

namespace movaro {

namespace {

// The failed case leaves the switch, so failed, like any value outside the four named ones, ends
// as ConnectionPhase::failed.
ConnectionPhase phaseOf(DisplayPhase phase) {
  switch (phase) {
    case DisplayPhase::disconnected:
      return ConnectionPhase::disconnected;
    case DisplayPhase::connecting:
      return ConnectionPhase::connecting;
    case DisplayPhase::connected:
      return ConnectionPhase::connected;
    case DisplayPhase::failed:
      break;
  }
  return ConnectionPhase::failed;
}

// Runs a validated engine call: the engine's failures become the form's validation message.
template <typename Call>
auto validated(Call&& call) {
  // Only MovaroFailure is converted, and its message is kept for the form. Other exceptions pass
  // through unchanged, and the call's return value is passed on.
  try {
    return call();
  } catch (const MovaroFailure& failure) {
    throw MovaroValidationException(failure.message());
  }
}

// Runs `done` once `task` has ended, however it ended.
QCoro::Task<> thenCall(QCoro::Task<> task, std::function<void()> done) {
  // done runs once on either path, and the task's exception is rethrown afterwards so that it
  // still reaches the awaiter.
  try {
    co_await std::move(task);
  } catch (...) {
    if (done) done();
    throw;
  }
  if (done) done();
}

}  // namespace

// Subscribes to update, state, event and traffic changes, then applies the current engine state
// without notifying, so construction emits no changed signal. update_ starts from the update
// controller's state, or from a default one when there is no controller.
MovaroController::MovaroController(MovaroEngine& engine, UpdateControls* updates, Scheduler& scheduler,
                                   AppLifecycleSource& lifecycle, QObject* parent)
    : ChangeNotifier(parent),
      engine_(engine),
      updates_(updates),
      scheduler_(scheduler),
      lifecycle_(lifecycle),
      traffic_(idleTraffic()),
      update_(updates ? updates->state() : UpdateState()),
      memoryRelease_(scheduler) {
  if (updates_) {
    updateSubscription_ = updates_->listenChanges([this](const UpdateState& state) { update_.set(state); });
  }
  stateSubscription_ = engine_.stateChanges([this](const EngineState& state) { apply(state, true); });
  eventSubscription_ = engine_.events([this](const EngineEvent& event) { onEvent(event); });
  trafficSubscription_ = engine_.trafficChanges([this](const TrafficSeries& series) { onTraffic(series); });
  apply(engine_.state(), false);
}

MovaroController::~MovaroController() = default;

TrafficSnapshot MovaroController::idleTraffic() { return TrafficSnapshot(); }

// Searches every subscription's nodes in order for the selected tag, and the first match wins.
// Returns none when nothing is selected or the tag is no longer listed.
std::optional<ProxyNode> MovaroController::currentNode() const {
  if (!selectedTag_) return std::nullopt;
  for (const auto& sub : subscriptions_) {
    for (const auto& node : sub->nodes) {
      if (node.tag == *selectedTag_) return node;
    }
  }
  return std::nullopt;
}

// Same search as currentNode, but returns the subscription that holds the first match.
std::shared_ptr<Subscription> MovaroController::currentSubscription() const {
  if (!selectedTag_) return nullptr;
  for (const auto& sub : subscriptions_) {
    for (const auto& node : sub->nodes) {
      if (node.tag == *selectedTag_) return sub;
    }
  }
  return nullptr;
}

QString MovaroController::kernelVersion() const { return engine_.appInfo().kernel; }

// A blank version from the engine falls back to the version compiled into the app.
QString MovaroController::appVersion() const {
  const QString version = engine_.appInfo().version.trimmed();
  return version.isEmpty() ? QString::fromLatin1(kAppVersion) : version;
}

Registration MovaroController::importRequests(std::function<void(const QString&)> listener) {
  return importRequests_.listen(std::move(listener));
}

Registration MovaroController::linkErrors(std::function<void(const QString&)> listener) {
  return linkErrors_.listen(std::move(listener));
}

// std::exchange hands the pending value over and clears it, so each pending import is taken once.
// The other takers below work the same way.
std::optional<QString> MovaroController::takePendingImport() { return std::exchange(pendingImport_, std::nullopt); }

std::optional<QString> MovaroController::takePendingLinkError() {
  return std::exchange(pendingLinkError_, std::nullopt);
}

Registration MovaroController::storedStateNotices(std::function<void(const StoredStateNotice&)> listener) {
  return storedStateNotices_.listen(std::move(listener));
}

// True when stored data was unreadable and its key was refused, or when an earlier file is
// present. False when no stored state has been reported.
bool MovaroController::earlierDataWaits() const {
  return storedState_ &&
         ((storedState_->status == StateLoadStatus::unreadable && storedState_->keyRefused) ||
          storedState_->earlierFile);
}

std::optional<StoredStateNotice> MovaroController::takePendingStoredStateNotice() {
  return std::exchange(pendingStoredState_, std::nullopt);
}

// The update controller starts only after the engine has started. It is detached rather than
// awaited, so start completes without waiting for it.
QCoro::Task<> MovaroController::start() {
  co_await engine_.start();
  if (updates_) forward(updates_->start());
}

void MovaroController::setPage(MovaroPage page) {
  page_ = page;
  notifyListeners();
}

void MovaroController::toggleGroup(const QString& subscriptionId) {
  // QSet::remove reports whether the id was present, so one call collapses an expanded group and
  // otherwise expands it.
  if (!expandedGroups_.remove(subscriptionId)) expandedGroups_.insert(subscriptionId);
  notifyListeners();
}

QCoro::Task<> MovaroController::toggleConnection(bool on) { return engine_.setConnection(on); }

void MovaroController::setMode(ProxyMode mode) {
  engine_.setRoutingMode(mode == ProxyMode::global ? RoutingMode::global : RoutingMode::rule);
}

void MovaroController::setConnectionMethod(ConnectionMethod method) {
  forward(engine_.setTunnelMethod(method == ConnectionMethod::tun ? TunnelMethod::tun : TunnelMethod::quick));
}

void MovaroController::setRuleSource(RuleSource source) {
  engine_.setRuleSource(source == RuleSource::custom ? UserRuleSource::custom : UserRuleSource::system);
}

void MovaroController::setThemeMode(Appearance mode) {
  engine_.setAppearance(mode);
}

void MovaroController::setLanguage(AppLanguage language) { engine_.setLanguage(language); }
void MovaroController::setKeepRunningOnClose(bool keep) { engine_.setKeepRunningOnClose(keep); }
void MovaroController::setAutoConnect(bool autoConnect) { engine_.setAutoConnect(autoConnect); }

void MovaroController::setLaunchAtLogin(bool enabled) {
  // The lambda coroutine awaits the engine call and yields the QCoro::Task<> that forward accepts.
  // Engine and flag are parameters rather than captures, because a temporary lambda's captures are
  // gone once its coroutine suspends.
  forward([](MovaroEngine& engine, bool value) -> QCoro::Task<> {
    co_await engine.setLaunchAtLogin(value);
  }(engine_, enabled));
}

void MovaroController::setNotificationsEnabled(bool enabled) { forward(engine_.setNotificationsEnabled(enabled)); }
void MovaroController::openNotificationSettings() { forward(engine_.openNotificationSettings()); }
void MovaroController::reconcileNotifications() { forward(engine_.reconcileNotifications()); }
void MovaroController::setNotificationTexts(NotificationTexts texts) { engine_.setNotificationTexts(std::move(texts)); }
void MovaroController::setTrayLabels(TrayLabels labels) { engine_.setTrayLabels(std::move(labels)); }

// The engine always learns the new activity. Becoming active also marks the app as foreground and
// tells the update controller.
void MovaroController::setTrafficActive(bool active) {
  engine_.setAppActive(active);
  if (active) {
    engine_.setForeground(true);
    if (updates_) updates_->onForeground();
  } else if (lifecycle_.current() != AppLifecycleState::inactive) {
    // A window that only lost focus keeps sampling traffic.
    engine_.setForeground(false);
  }
}

void MovaroController::noteAppActive(bool active) { engine_.setAppActive(active); }

std::shared_ptr<Subscription> MovaroController::addSubscription(const QString& name, const QString& url) {
  // A blank or whitespace-only name is passed as none. The state is applied and listeners are told
  // right away so that the cache holds the new id. Failing that, a model with the given name and
  // no nodes is returned.
  const std::optional<QString> given = name.trimmed().isEmpty() ? std::nullopt : std::optional<QString>(name);
  const QString id = validated([&] { return engine_.addSubscription(given, url); });
  apply(engine_.state(), true);
  if (auto cached = cache_.value(id)) return cached;
  return std::make_shared<Subscription>(id, name, url, QList<ProxyNode>{});
}

void MovaroController::editSubscription(const QString& id, const QString& name, const QString& url) {
  validated([&] { engine_.editSubscription(id, name, url); });
}

void MovaroController::upsertRule(RuleAction action, const QString& domain, std::optional<QString> id) {
  const UserRuleAction engineAction = action == RuleAction::direct ? UserRuleAction::direct : UserRuleAction::proxy;
  validated([&] { engine_.upsertRule(engineAction, domain, std::move(id)); });
}

void MovaroController::removeSubscription(const QString& id) {
  expandedGroups_.remove(id);
  engine_.removeSubscription(id);
}

QCoro::Task<> MovaroController::updateSubscription(const QString& id) { return engine_.refreshSubscription(id); }

// Hour counts that the frequency check rejects are dropped silently, with no exception.
void MovaroController::setUpdateFrequency(const QString& id, int hours) {
  if (isSubscriptionFrequencyHours(hours)) engine_.setUpdateFrequency(id, hours);
}

void MovaroController::setAutoUpdate(const QString& id, bool autoUpdate) { engine_.setAutoUpdate(id, autoUpdate); }
void MovaroController::selectNode(const QString& tag) { forward(engine_.selectNode(tag)); }
void MovaroController::selectAutomatic(const QString& subscriptionId) { forward(engine_.selectAutomatic(subscriptionId)); }
QCoro::Task<> MovaroController::testSubscription(const QString& subscriptionId) {
  return engine_.testLatency(subscriptionId);
}
void MovaroController::removeRule(const QString& id) { engine_.removeRule(id); }
ConnectionCheckStream MovaroController::runConnectionCheck() { return engine_.runConnectionCheck(); }
QCoro::Task<QString> MovaroController::diagnosticText() { return engine_.diagnosticScreenText(); }
bool MovaroController::isDiagnosticTextEmpty(const QString& text) const { return engine_.isDiagnosticTextEmpty(text); }

// Handoff failures become validation messages with the same text. No saved path gives none. A
// saved file yields a Chinese notice naming only the file, not its folder.
QCoro::Task<std::optional<QString>> MovaroController::exportDiagnostics() {
  FileHandoffResult result;
  try {
    result = co_await engine_.exportDiagnostics();
  } catch (const FileHandoffException& failure) {
    throw MovaroValidationException(failure.message());
  }
  if (!result.savedPath) co_return std::nullopt;
  co_return QStringLiteral("已存到「下载」文件夹：") + QFileInfo(*result.savedPath).fileName();
}

// Starts the task without awaiting it. What happens to its result or exception is up to detach.
void MovaroController::forward(QCoro::Task<> task) { detach(std::move(task)); }

void MovaroController::checkForUpdates() {
  if (updates_) forward(updates_->checkNow(true));
}
void MovaroController::startUpdate() {
  if (updates_) forward(updates_->startUpdate());
}
void MovaroController::ignoreUpdate(std::function<void()> done) {
  // thenCall runs done whether ignoring succeeds or throws. With no update controller, done is
  // never called.
  if (updates_) forward(thenCall(updates_->ignore(), std::move(done)));
}
void MovaroController::postponeUpdate() {
  if (updates_) updates_->postpone();
}
void MovaroController::backgroundUpdateDownload() {
  if (updates_) updates_->backgroundDownload();
}
void MovaroController::updatePromptShown() {
  if (updates_) updates_->promptShown();
}
void MovaroController::confirmMeteredUpdateDownload() {
  if (updates_) forward(updates_->confirmMeteredDownload());
}
void MovaroController::cancelMeteredUpdateDownload() {
  if (updates_) updates_->cancelMeteredDownload();
}
void MovaroController::requestUpdateInstallPermission() {
  if (updates_) forward(updates_->requestInstallPermission());
}
void MovaroController::clearUpdateCheckResult() {
  if (updates_) updates_->clearManualResult();
}

// Copies the whole state each time rather than a difference. phase_ must be set before
// syncTraffic, which reads it to decide whether traffic is live.
void MovaroController::apply(const EngineState& state, bool notify) {
  const AppPreferences& prefs = state.preferences;
  themeMode_ = prefs.appearance;
  language_ = prefs.language;
  mode_ = prefs.routingMode == RoutingMode::global ? ProxyMode::global : ProxyMode::smart;
  ruleSource_ = prefs.ruleSource == UserRuleSource::custom ? RuleSource::custom : RuleSource::system;
  connectionMethod_ = prefs.tunnelMethod == TunnelMethod::tun ? ConnectionMethod::tun : ConnectionMethod::quick;
  autoConnect_ = prefs.autoConnect;
  launchAtLogin_ = prefs.launchAtLogin;
  keepRunningOnClose_ = prefs.keepRunningOnClose;
  notificationsEnabled_ = prefs.notificationsEnabled;
  notificationsBlocked_ = state.notificationsBlocked;
  automaticSelection_ = state.automaticSelection;
  phase_ = phaseOf(state.phase);
  failureText_ = state.failureText;
  selectedTag_ = state.selectedTag;
  syncSubscriptions(state.subscriptions);
  syncRules(state.rules);
  syncTraffic(state);
  unsaved_ = state.unsaved;
  settingsUnsaved_ = state.settingsUnsaved;
  // A stored-state notice goes out only when the state carries one that differs from the last one
  // told, so repeated states with the same notice publish it once. It is also kept pending for a
  // screen that is not yet listening.
  const bool tellStoredState = state.storedState && state.storedState != toldStoredState_;
  storedState_ = state.storedState;
  if (tellStoredState) toldStoredState_ = pendingStoredState_ = state.storedState;
  // Listeners are told of the change before the notice is published, so a notice handler reads the
  // updated fields.
  if (notify) notifyListeners();
  if (tellStoredState) storedStateNotices_.publish(*state.storedState);
}

void MovaroController::syncSubscriptions(const QList<SubscriptionView>& views) {
  QSet<QString> ids;
  for (const auto& view : views) ids.insert(view.id);
  // Drops cached models and expanded groups whose subscription is gone. Kept entries are reused,
  // so existing model objects stay the same.
  for (auto it = cache_.begin(); it != cache_.end();) {
    it = ids.contains(it.key()) ? std::next(it) : cache_.erase(it);
  }
  for (auto it = expandedGroups_.begin(); it != expandedGroups_.end();) {
    it = ids.contains(*it) ? std::next(it) : expandedGroups_.erase(it);
  }
  subscriptions_.clear();
  // Totals the nodes of all subscriptions. std::exchange below stores the new total and returns
  // the old one, so a release is noted only when the total changes: 1200 before and 1200 after
  // notes nothing.
  qsizetype nodes = 0;
  for (const auto& view : views) {
    subscriptions_.append(viewModelOf(view));
    nodes += view.nodes.size();
  }
  // Parsing, the catalogue and the rows of thousands of nodes leave much freed memory behind.
  if (nodes != std::exchange(nodeCount_, nodes)) memoryRelease_.note();
}

// Overwrites every field on the cached model for this id and creates one only on first sight, so
// shared pointers held elsewhere see the new values. Instants become local date-times through the
// scheduler, and missing ones stay none.
std::shared_ptr<Subscription> MovaroController::viewModelOf(const SubscriptionView& view) {
  QList<ProxyNode> nodes;
  nodes.reserve(view.nodes.size());
  for (const auto& node : view.nodes) nodes.append(ProxyNode{node.tag, node.name, node.flag, node.latencyMs});
  std::shared_ptr<Subscription> model = cache_.value(view.id);
  if (!model) model = std::make_shared<Subscription>(view.id, view.name, view.url, QList<ProxyNode>{});
  model->name = view.name;
  model->url = view.url;
  model->nodes = std::move(nodes);
  model->totalGb = view.totalGb;
  model->usedGb = view.usedGb;
  model->remainingGb = view.remainingGb;
  model->expiresAt = view.expiresAt ? std::optional(scheduler_.toLocalDateTime(*view.expiresAt)) : std::nullopt;
  model->expiresNever = view.expiresNever;
  model->autoUpdate = view.autoUpdate;
  model->frequencyHours = view.frequencyHours;
  model->updatedAt =
      view.lastRefreshedAt ? std::optional(scheduler_.toLocalDateTime(*view.lastRefreshedAt)) : std::nullopt;
  model->updating = view.updating;
  model->testing = view.testing;
  model->error = view.error;
  cache_.insert(view.id, model);
  return model;
}

void MovaroController::syncRules(const QList<UserRule>& rules) {
  rules_.clear();
  for (const auto& rule : rules) {
    rules_.append(SiteRule{rule.id, rule.domain,
                           rule.action == UserRuleAction::direct ? RuleAction::direct : RuleAction::proxy});
  }
}

// Traffic is live only while connected, and the connection start counts only then. Nothing is
// reset unless liveness or the start instant changed: a reconnect brings a new start and a fresh
// snapshot, while other state updates leave the series alone.
void MovaroController::syncTraffic(const EngineState& state) {
  const bool live = phase_ == ConnectionPhase::connected;
  const std::optional<Instant> since = live ? state.connectedSince : std::nullopt;
  if (live == trafficLive_ && since == connectedSince_) return;
  // Preparing the configuration and starting leave much freed memory behind.
  if (live) memoryRelease_.note();
  trafficLive_ = live;
  connectedSince_ = since;
  traffic_.set(live ? trafficOf(engine_.traffic()) : idleTraffic());
}

// Series that arrive while not connected are ignored, so the idle snapshot stays.
void MovaroController::onTraffic(const TrafficSeries& series) {
  if (trafficLive_) traffic_.set(trafficOf(series));
}

TrafficSnapshot MovaroController::trafficOf(const TrafficSeries& series) const {
  QList<TrafficPoint> points;
  points.reserve(TrafficSnapshot::kPoints);
  // Keeps the newest kPoints samples and pads the front with zero points, so the snapshot always
  // holds kPoints points, oldest first. If kPoints were 60 and 45 samples had come, 15 zero points
  // would lead.
  const auto samples = series.samples.mid(std::max<qsizetype>(0, series.samples.size() - TrafficSnapshot::kPoints));
  for (qsizetype i = samples.size(); i < TrafficSnapshot::kPoints; ++i) points.append(TrafficPoint::zero());
  // A sample is up then down; a point is download then upload.
  for (const auto& sample : samples) {
    points.append(TrafficPoint{.download = static_cast<double>(sample.down), .upload = static_cast<double>(sample.up)});
  }
  // The current rates come from the series' latest sample, apart from the plotted points.
  const TrafficSample latest = series.latest();
  return TrafficSnapshot(points, static_cast<double>(latest.down), static_cast<double>(latest.up), elapsed());
}

// Zero when no connection start is known. A start later than the scheduler's current time is also
// clamped to zero.
std::chrono::microseconds MovaroController::elapsed() const {
  if (!connectedSince_) return std::chrono::microseconds(0);
  return std::max(std::chrono::microseconds(0), scheduler_.now() - *connectedSince_);
}

// Unknown page names fall back to home. Import requests and link errors are both stored as pending
// and published. A screen listening now gets them at once, and one that opens later can take them.
// A newer event replaces an older one that was not taken.
void MovaroController::onEvent(const EngineEvent& event) {
  if (const auto* open = std::get_if<OpenPageEvent>(&event)) {
    if (open->page == QLatin1String("subscriptions")) {
      setPage(MovaroPage::subscriptions);
    } else if (open->page == QLatin1String("settings")) {
      setPage(MovaroPage::settings);
    } else {
      setPage(MovaroPage::home);
    }
  } else if (const auto* import = std::get_if<ImportRequestEvent>(&event)) {
    pendingImport_ = import->url;
    importRequests_.publish(import->url);
  } else if (const auto* error = std::get_if<ImportErrorEvent>(&event)) {
    pendingLinkError_ = error->message;
    linkErrors_.publish(error->message);
  }
}

}  // namespace movaro
