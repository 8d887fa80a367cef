#include "fake_movaro_engine.h"

#include <stdexcept>

#include "core/diag/file_diagnostic_log.h"

namespace movaro {

namespace {

QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

template <typename T>
Completer<T> takeOldest(std::vector<Completer<T>>& list, const char* what) {
  // Completing when no call of that kind is open throws a logic_error naming the kind.
  if (list.empty()) throw std::logic_error(std::string("no open ") + what);
  // Oldest first, so completions are matched to calls in the order the calls were made.
  Completer<T> oldest = std::move(list.front());
  list.erase(list.begin());
  return oldest;
}

}  // namespace

FakeMovaroEngine::FakeMovaroEngine(EngineState initial) : state_(std::move(initial)) {}

// The new state is kept for connectableTags and also published to the listeners.
void FakeMovaroEngine::setState(EngineState state) {
  state_ = std::move(state);
  states_.publish(state_);
}

void FakeMovaroEngine::emitEvent(EngineEvent event) { events_.publish(std::move(event)); }

void FakeMovaroEngine::publishTraffic(TrafficSeries series) {
  series_ = std::move(series);
  traffic_.publish(series_);
}

void FakeMovaroEngine::failNext(const QString& operation, MovaroFailure failure) {
  // QMap::insert replaces any earlier failure for the same operation, so at most one is held per
  // name, and throwIfScripted uses it for one call only.
  failures_.insert(operation, std::move(failure));
}

void FakeMovaroEngine::onCall(const QString& operation, std::function<void()> reaction) {
  // At most one reaction is held per operation; unlike a failure, it stays and runs on every call.
  reactions_.insert(operation, std::move(reaction));
}

void FakeMovaroEngine::setConnectionChecker(ConnectionChecker* checker, ConnectionCheckContext context) {
  checker_ = checker;
  checkContext_ = std::move(context);
}

// Matches by prefix, so "setConnection" counts both setConnection(true) and setConnection(false).
int FakeMovaroEngine::callCount(const QString& prefix) const {
  int count = 0;
  for (const auto& call : calls_) count += call.startsWith(prefix) ? 1 : 0;
  return count;
}

void FakeMovaroEngine::completeRefresh(std::exception_ptr error) {
  auto c = takeOldest(refreshes_, "refresh");
  // A null error completes the refresh; any other error fails it with that exception.
  error ? c.fail(error) : c.complete();
}

void FakeMovaroEngine::completeLatencyTest(std::exception_ptr error) {
  auto c = takeOldest(latencyTests_, "latency test");
  error ? c.fail(error) : c.complete();
}

void FakeMovaroEngine::completeDiagnosticText(QString text) {
  // Diagnostic text can only complete here with a value; failDiagnosticText fails it instead.
  takeOldest(diagnosticTexts_, "diagnostic text").complete(std::move(text));
}

void FakeMovaroEngine::completeExport(FileHandoffResult result) {
  takeOldest(exports_, "export").complete(std::move(result));
}

void FakeMovaroEngine::failExport(std::exception_ptr error) { takeOldest(exports_, "export").fail(error); }

void FakeMovaroEngine::failDiagnosticText(std::exception_ptr error) {
  takeOldest(diagnosticTexts_, "diagnostic text").fail(error);
}

void FakeMovaroEngine::record(const QString& call, const QString& operation) {
  calls_.append(call);
  // The call is appended before the reaction runs, so a reaction sees its own call in calls_; an
  // empty reaction is skipped.
  if (auto it = reactions_.find(operation); it != reactions_.end() && *it) (*it)();
}

void FakeMovaroEngine::throwIfScripted(const QString& operation) {
  auto it = failures_.find(operation);
  if (it == failures_.end()) return;
  // The failure is copied and erased before the throw, so it hits one call only.
  MovaroFailure failure = *it;
  failures_.erase(it);
  throw failure;
}

QCoro::Task<> FakeMovaroEngine::start() {
  calls_.append(QStringLiteral("start()"));
  // The future is created once, already completed, and every later start() awaits that same one.
  // start() does not go through record(), so no reaction runs for it.
  if (!started_) {
    Completer<void> done;
    done.complete();
    started_ = done.future();
  }
  co_await *started_;
}

Registration FakeMovaroEngine::stateChanges(std::function<void(const EngineState&)> listener) {
  return states_.listen(std::move(listener));
}

Registration FakeMovaroEngine::events(std::function<void(const EngineEvent&)> listener) {
  return events_.listen(std::move(listener));
}

Registration FakeMovaroEngine::trafficChanges(std::function<void(const TrafficSeries&)> listener) {
  return traffic_.listen(std::move(listener));
}

void FakeMovaroEngine::setForeground(bool foreground) {
  record(QStringLiteral("setForeground(%1)").arg(flag(foreground)), QStringLiteral("setForeground"));
}

void FakeMovaroEngine::setAppActive(bool active) {
  record(QStringLiteral("setAppActive(%1)").arg(flag(active)), QStringLiteral("setAppActive"));
}

// Records the call only; the shown state changes only when the test calls setState.
QCoro::Task<> FakeMovaroEngine::setConnection(bool on) {
  record(QStringLiteral("setConnection(%1)").arg(flag(on)), QStringLiteral("setConnection"));
  co_return;
}

QCoro::Task<> FakeMovaroEngine::setTunnelMethod(TunnelMethod method) {
  record(QStringLiteral("setTunnelMethod(%1)").arg(toName(method)), QStringLiteral("setTunnelMethod"));
  co_return;
}

void FakeMovaroEngine::setRoutingMode(RoutingMode mode) {
  record(QStringLiteral("setRoutingMode(%1)").arg(toName(mode)), QStringLiteral("setRoutingMode"));
}

void FakeMovaroEngine::setRuleSource(UserRuleSource source) {
  record(QStringLiteral("setRuleSource(%1)").arg(toName(source)), QStringLiteral("setRuleSource"));
}

QCoro::Task<> FakeMovaroEngine::setNotificationsEnabled(bool enabled) {
  record(QStringLiteral("setNotificationsEnabled(%1)").arg(flag(enabled)), QStringLiteral("setNotificationsEnabled"));
  co_return;
}

QCoro::Task<> FakeMovaroEngine::openNotificationSettings() {
  record(QStringLiteral("openNotificationSettings()"), QStringLiteral("openNotificationSettings"));
  co_return;
}

QCoro::Task<> FakeMovaroEngine::reconcileNotifications() {
  record(QStringLiteral("reconcileNotifications()"), QStringLiteral("reconcileNotifications"));
  co_return;
}

void FakeMovaroEngine::setLanguage(AppLanguage language) {
  record(QStringLiteral("setLanguage(%1)").arg(codeOf(language)), QStringLiteral("setLanguage"));
}

void FakeMovaroEngine::setAppearance(Appearance appearance) {
  record(QStringLiteral("setAppearance(%1)").arg(toName(appearance)), QStringLiteral("setAppearance"));
}

void FakeMovaroEngine::setKeepRunningOnClose(bool keep) {
  record(QStringLiteral("setKeepRunningOnClose(%1)").arg(flag(keep)), QStringLiteral("setKeepRunningOnClose"));
}

void FakeMovaroEngine::setAutoConnect(bool autoConnect) {
  record(QStringLiteral("setAutoConnect(%1)").arg(flag(autoConnect)), QStringLiteral("setAutoConnect"));
}

QCoro::Task<bool> FakeMovaroEngine::setLaunchAtLogin(bool enabled) {
  record(QStringLiteral("setLaunchAtLogin(%1)").arg(flag(enabled)), QStringLiteral("setLaunchAtLogin"));
  // Reports the requested value back, as if the change always took effect.
  co_return enabled;
}

QCoro::Task<> FakeMovaroEngine::keepSetting(QString key, qint64 value) {
  record(QStringLiteral("keepSetting(%1, %2)").arg(key, QString::number(value)), QStringLiteral("keepSetting"));
  co_return;
}

QString FakeMovaroEngine::addSubscription(std::optional<QString> name, QString url) {
  // A scripted failure throws before the call is recorded, so it adds nothing to calls_ and runs
  // no reaction.
  throwIfScripted(QStringLiteral("addSubscription"));
  // A preset nextId_ is used once and then cleared by std::exchange; otherwise the id is sub-N,
  // where N comes from a counter that is incremented on each such add.
  const QString id = nextId_ ? *std::exchange(nextId_, std::nullopt) : QStringLiteral("sub-%1").arg(++added_);
  record(QStringLiteral("addSubscription(%1, %2)").arg(name.value_or(QStringLiteral("<none>")), url),
         QStringLiteral("addSubscription"));
  return id;
}

void FakeMovaroEngine::editSubscription(QString id, QString name, QString url) {
  throwIfScripted(QStringLiteral("editSubscription"));
  record(QStringLiteral("editSubscription(%1, %2, %3)").arg(id, name, url), QStringLiteral("editSubscription"));
}

void FakeMovaroEngine::removeSubscription(QString id) {
  record(QStringLiteral("removeSubscription(%1)").arg(id), QStringLiteral("removeSubscription"));
}

QCoro::Task<> FakeMovaroEngine::refreshSubscription(QString id) {
  Completer<void> completer;
  auto future = completer.future();
  // The completer is queued before the call is recorded, so a reaction registered with onCall can
  // already complete this refresh through completeRefresh.
  refreshes_.push_back(std::move(completer));
  record(QStringLiteral("refreshSubscription(%1)").arg(id), QStringLiteral("refreshSubscription"));
  co_await future;
}

void FakeMovaroEngine::setUpdateFrequency(QString id, int hours) {
  record(QStringLiteral("setUpdateFrequency(%1, %2)").arg(id).arg(hours), QStringLiteral("setUpdateFrequency"));
}

void FakeMovaroEngine::setAutoUpdate(QString id, bool autoUpdate) {
  record(QStringLiteral("setAutoUpdate(%1, %2)").arg(id, flag(autoUpdate)), QStringLiteral("setAutoUpdate"));
}

QCoro::Task<> FakeMovaroEngine::selectNode(QString tag) {
  record(QStringLiteral("selectNode(%1)").arg(tag), QStringLiteral("selectNode"));
  co_return;
}

QCoro::Task<> FakeMovaroEngine::selectAutomatic(QString subscriptionId) {
  record(QStringLiteral("selectAutomatic(%1)").arg(subscriptionId), QStringLiteral("selectAutomatic"));
  co_return;
}

QCoro::Task<> FakeMovaroEngine::testLatency(QString subscriptionId) {
  Completer<void> completer;
  auto future = completer.future();
  // Queued the same way as a refresh and finished by completeLatencyTest.
  latencyTests_.push_back(std::move(completer));
  record(QStringLiteral("testLatency(%1)").arg(subscriptionId), QStringLiteral("testLatency"));
  co_await future;
}

ConnectionCheckStream FakeMovaroEngine::runConnectionCheck() {
  record(QStringLiteral("runConnectionCheck()"), QStringLiteral("runConnectionCheck"));
  // With scripted checks on, each run gets a fresh ScriptedConnectionCheck, kept in
  // scriptedChecks_ for the test to drive. Otherwise the checker set through setConnectionChecker
  // runs with a fresh CancelToken.
  if (scriptChecks_) {
    scriptedChecks_.push_back(std::make_shared<test::ScriptedConnectionCheck>());
    return ConnectionCheckStream(scriptedChecks_.back());
  }
  if (!checker_) throw std::logic_error("FakeMovaroEngine has no connection checker");
  return checker_->run(checkContext_, CancelToken());
}

void FakeMovaroEngine::upsertRule(UserRuleAction action, QString domain, std::optional<QString> id) {
  throwIfScripted(QStringLiteral("upsertRule"));
  record(QStringLiteral("upsertRule(%1, %2, %3)").arg(toName(action), domain, id.value_or(QStringLiteral("<none>"))),
         QStringLiteral("upsertRule"));
}

void FakeMovaroEngine::removeRule(QString id) {
  record(QStringLiteral("removeRule(%1)").arg(id), QStringLiteral("removeRule"));
}

QCoro::Task<FileHandoffResult> FakeMovaroEngine::exportDiagnostics() {
  Completer<FileHandoffResult> completer;
  auto future = completer.future();
  // The task ends with whatever completeExport gives or failExport throws, oldest export first.
  exports_.push_back(std::move(completer));
  record(QStringLiteral("exportDiagnostics()"), QStringLiteral("exportDiagnostics"));
  co_return co_await future;
}

QCoro::Task<QString> FakeMovaroEngine::diagnosticScreenText() {
  Completer<QString> completer;
  auto future = completer.future();
  diagnosticTexts_.push_back(std::move(completer));
  record(QStringLiteral("diagnosticScreenText()"), QStringLiteral("diagnosticScreenText"));
  co_return co_await future;
}

bool FakeMovaroEngine::isDiagnosticTextEmpty(const QString& text) const {
  // Uses the same emptiness rule as FileDiagnosticLog.
  return FileDiagnosticLog::isTextEffectivelyEmpty(text);
}

void FakeMovaroEngine::setNotificationTexts(NotificationTexts texts) {
  // The texts are kept for the test to inspect; the call line records only the name of the call.
  lastNotificationTexts_ = std::move(texts);
  record(QStringLiteral("setNotificationTexts()"), QStringLiteral("setNotificationTexts"));
}

void FakeMovaroEngine::setTrayLabels(TrayLabels labels) {
  lastTrayLabels_ = std::move(labels);
  record(QStringLiteral("setTrayLabels()"), QStringLiteral("setTrayLabels"));
}

QCoro::Task<PreparedConfig> FakeMovaroEngine::prepare(std::optional<QString>, std::optional<QSet<QString>>) {
  // Always fails with coreRefused. The co_return makes this function a coroutine, so the throw
  // goes into the returned task rather than out of the call itself.
  throw MovaroFailure(FailureCode::coreRefused, QStringLiteral("FakeMovaroEngine prepares no configuration"));
  co_return PreparedConfig{};
}

QSet<QString> FakeMovaroEngine::connectableTags() const {
  // Every node tag in the current state, whatever its latency or the phase.
  QSet<QString> tags;
  for (const auto& sub : state_.subscriptions) {
    for (const auto& node : sub.nodes) tags.insert(node.tag);
  }
  return tags;
}

}  // namespace movaro
