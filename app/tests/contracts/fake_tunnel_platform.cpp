/*
 * Implements a scriptable TunnelPlatform for tests. The constructor installs a neutral handler for
 * every query and for stop and abortStart. Each coroutine operation then takes the same path: the
 * private enter appends the operation name to calls and awaits the optional pause hook, and only
 * then does the operation record its arguments or answer through its handler. The commands
 * prepare, start, setMode, switchNode, reload and startPreconnectUrlTest have no default handler
 * and just complete. The restore and clock-offset commands store their argument in a public field,
 * and events skips enter and registers straight on the private broadcast.
 */
#include "fake_tunnel_platform.h"

namespace movaro::test_support {

// Query handlers must stay non-empty because their operations call them without a check. Only the
// void command handlers start empty, and their call sites test them first. Of caps, only kind is
// set here; its other fields keep their defaults.
FakeTunnelPlatform::FakeTunnelPlatform() {
  caps.kind = PlatformKind::fake;
  // By default stop answers true, and abortStart answers false.
  onStop = [](StopReason) { return true; };
  onAbortStart = [] { return false; };
  onQueryStatus = [] { return TunnelStatusReport{}; };
  // The lambda returns std::nullopt_t, and std::function converts that to its declared
  // std::optional return type, so the query yields an empty optional.
  onTrafficRate = [] { return std::nullopt; };
  onCurrentNetwork = [] { return NetworkSnapshot{}; };
  onPreflight = [](TunnelMethod) { return TunnelPreflight{}; };
  onConflictingApps = [] { return QStringList{}; };
  // Gives no probe result and ignores the cancel token.
  onPhysicalProbe = [](const PhysicalProbeRequest&, const CancelToken&) { return std::nullopt; };
  // Answers with a JSON object whose ok is false. Callers therefore parse a failed probe rather
  // than an empty string.
  onNtpProbe = [](const QString&, std::chrono::microseconds) { return QStringLiteral(R"({"ok":false})"); };
  // A default PreconnectUrlTestProgress reads as done with no results, as the neutral-answers test
  // checks, so a poll loop ends on its first poll.
  onPollPreconnectUrlTest = [] { return PreconnectUrlTestProgress{}; };
  onPreconnectUrlTestReasons = [] { return QHash<QString, QString>{}; };
  onConnectedUrlTestAll = [] { return QHash<QString, int>{}; };
  onConnectedUrlTestOne = [](const QString&) { return std::nullopt; };
  // Gives an empty JSON array of outbounds and no remarks.
  onParseSubscription = [](const QString&) { return KernelParseAnswer{QStringLiteral("[]"), {}}; };
  // Gives a config with an empty outbounds list and an empty warnings list, which is the shape
  // callers of the import parse.
  onImportConfigWithWarnings = [](const QString&) {
    return QStringLiteral(R"({"config":{"outbounds":[]},"warnings":[]})");
  };
  onAppInfo = [] { return AppInfo{QStringLiteral("0.2.0"), QStringLiteral("2"), QString(), QStringLiteral("fake")}; };
  // Fixed paths under /tmp keep answers independent of the machine running the tests.
  onDirectories = [] {
    return AppDirectories{QStringLiteral("/tmp/movaro-fake/support"), QStringLiteral("/tmp/movaro-fake/logs"),
                          QStringLiteral("/tmp/movaro-fake/cache")};
  };
  onCorePath = [] { return std::nullopt; };
  onKernelLog = [](int) { return QString(); };
  onCrashLog = [] { return QString(); };
  onEnvironmentReport = [] { return QStringList{}; };
}

// The name is recorded before the pause, so a test sees an operation in calls while its answer is
// still held. The name is also handed to pause, so the hook can hold back only some operations, as
// the pause test does for queryStatus alone.
QCoro::Task<> FakeTunnelPlatform::enter(QString operation) {
  calls.append(operation);
  if (pause) co_await pause(operation);
}

QCoro::Task<> FakeTunnelPlatform::prepare(TunnelMethod method) {
  co_await enter(QStringLiteral("prepare"));
  // The handler runs after enter, so a throwing onPrepare fails the task only after the call has
  // been recorded.
  if (onPrepare) onPrepare(method);
}

QCoro::Task<> FakeTunnelPlatform::start(TunnelStartRequest request) {
  co_await enter(QStringLiteral("start"));
  // The request is stored before onStart runs, so it stays recorded even when the handler throws,
  // as ScriptedFailuresReachTheCaller checks.
  startRequests.append(request);
  if (onStart) onStart(request);
}

QCoro::Task<bool> FakeTunnelPlatform::stop(StopReason reason) {
  co_await enter(QStringLiteral("stop"));
  // The reason is recorded before the handler runs. The handler's bool becomes the task's result.
  stopReasons.append(reason);
  co_return onStop(reason);
}

QCoro::Task<bool> FakeTunnelPlatform::abortStart() {
  co_await enter(QStringLiteral("abortStart"));
  co_return onAbortStart();
}

QCoro::Task<std::optional<TunnelStatusReport>> FakeTunnelPlatform::queryStatus() {
  co_await enter(QStringLiteral("queryStatus"));
  co_return onQueryStatus();
}

// Registration is synchronous, so it records its name itself, bypasses enter and cannot be paused.
// The returned Registration ends the listener when destroyed, as the events test sees from the
// count falling to 0.
Registration FakeTunnelPlatform::events(std::function<void(const PlatformEvent&)> listener) {
  calls.append(QStringLiteral("events"));
  return events_.listen(std::move(listener));
}

QCoro::Task<> FakeTunnelPlatform::setMode(RoutingMode mode) {
  co_await enter(QStringLiteral("setMode"));
  if (onSetMode) onSetMode(mode);
}

QCoro::Task<> FakeTunnelPlatform::switchNode(QString tag) {
  co_await enter(QStringLiteral("switchNode"));
  if (onSwitchNode) onSwitchNode(tag);
}

QCoro::Task<> FakeTunnelPlatform::reload(QString config) {
  co_await enter(QStringLiteral("reload"));
  if (onReload) onReload(config);
}

QCoro::Task<> FakeTunnelPlatform::saveRestoreConfig(std::optional<QString> config) {
  co_await enter(QStringLiteral("saveRestoreConfig"));
  // The optional is stored as given, so a call with std::nullopt clears a config saved earlier.
  restoreConfig = config;
}

QCoro::Task<> FakeTunnelPlatform::saveRestoreMode(RoutingMode mode) {
  co_await enter(QStringLiteral("saveRestoreMode"));
  // Only the latest mode is kept.
  restoreMode = mode;
}

QCoro::Task<std::optional<TrafficSample>> FakeTunnelPlatform::trafficRate() {
  co_await enter(QStringLiteral("trafficRate"));
  co_return onTrafficRate();
}

QCoro::Task<NetworkSnapshot> FakeTunnelPlatform::currentNetwork() {
  co_await enter(QStringLiteral("currentNetwork"));
  co_return onCurrentNetwork();
}

QCoro::Task<TunnelPreflight> FakeTunnelPlatform::preflight(TunnelMethod method) {
  co_await enter(QStringLiteral("preflight"));
  co_return onPreflight(method);
}

QCoro::Task<QStringList> FakeTunnelPlatform::conflictingApps() {
  co_await enter(QStringLiteral("conflictingApps"));
  co_return onConflictingApps();
}

QCoro::Task<std::optional<PhysicalProbeResult>> FakeTunnelPlatform::physicalProbe(PhysicalProbeRequest request,
                                                                                  CancelToken cancel) {
  co_await enter(QStringLiteral("physicalProbe"));
  // The request and cancel token reach the handler unchanged.
  co_return onPhysicalProbe(request, cancel);
}

QCoro::Task<QString> FakeTunnelPlatform::ntpProbe(QString servers, std::chrono::microseconds perServerTimeout) {
  co_await enter(QStringLiteral("ntpProbe"));
  co_return onNtpProbe(servers, perServerTimeout);
}

QCoro::Task<> FakeTunnelPlatform::setClockOffsetMs(std::int64_t offsetMs) {
  co_await enter(QStringLiteral("setClockOffsetMs"));
  // Only the latest offset is kept.
  clockOffsetMs = offsetMs;
}

QCoro::Task<> FakeTunnelPlatform::startPreconnectUrlTest(PreconnectUrlTestRequest request) {
  co_await enter(QStringLiteral("startPreconnectUrlTest"));
  if (onStartPreconnectUrlTest) onStartPreconnectUrlTest(request);
}

QCoro::Task<PreconnectUrlTestProgress> FakeTunnelPlatform::pollPreconnectUrlTest() {
  co_await enter(QStringLiteral("pollPreconnectUrlTest"));
  co_return onPollPreconnectUrlTest();
}

// Has no handler; the only effect is the entry in calls.
QCoro::Task<> FakeTunnelPlatform::cancelPreconnectUrlTest() {
  co_await enter(QStringLiteral("cancelPreconnectUrlTest"));
}

QCoro::Task<QString> FakeTunnelPlatform::preconnectUrlTestSetup() {
  co_await enter(QStringLiteral("preconnectUrlTestSetup"));
  // A fixed text with no handler, so tests cannot change it.
  co_return QStringLiteral("fake url test");
}

QCoro::Task<QHash<QString, QString>> FakeTunnelPlatform::preconnectUrlTestReasons() {
  co_await enter(QStringLiteral("preconnectUrlTestReasons"));
  co_return onPreconnectUrlTestReasons();
}

QCoro::Task<QHash<QString, int>> FakeTunnelPlatform::connectedUrlTestAll() {
  co_await enter(QStringLiteral("connectedUrlTestAll"));
  co_return onConnectedUrlTestAll();
}

QCoro::Task<std::optional<int>> FakeTunnelPlatform::connectedUrlTestOne(QString tag) {
  co_await enter(QStringLiteral("connectedUrlTestOne"));
  co_return onConnectedUrlTestOne(tag);
}

QCoro::Task<> FakeTunnelPlatform::cancelConnectedUrlTest() {
  co_await enter(QStringLiteral("cancelConnectedUrlTest"));
}

QCoro::Task<KernelParseAnswer> FakeTunnelPlatform::parseSubscription(QString text) {
  co_await enter(QStringLiteral("parseSubscription"));
  co_return onParseSubscription(text);
}

QCoro::Task<QString> FakeTunnelPlatform::importConfigWithWarnings(QString text) {
  co_await enter(QStringLiteral("importConfigWithWarnings"));
  co_return onImportConfigWithWarnings(text);
}

QCoro::Task<AppInfo> FakeTunnelPlatform::appInfo() {
  co_await enter(QStringLiteral("appInfo"));
  co_return onAppInfo();
}

QCoro::Task<AppDirectories> FakeTunnelPlatform::directories() {
  co_await enter(QStringLiteral("directories"));
  co_return onDirectories();
}

QCoro::Task<std::optional<QString>> FakeTunnelPlatform::corePath() {
  co_await enter(QStringLiteral("corePath"));
  co_return onCorePath();
}

// maxBytes reaches the handler unchanged. When a caller omits it, the default comes from the
// static type of the reference used; the neutral-answers test calls through TunnelPlatform& and
// sees 65536.
QCoro::Task<QString> FakeTunnelPlatform::kernelLog(int maxBytes) {
  co_await enter(QStringLiteral("kernelLog"));
  co_return onKernelLog(maxBytes);
}

QCoro::Task<QString> FakeTunnelPlatform::crashLog() {
  co_await enter(QStringLiteral("crashLog"));
  co_return onCrashLog();
}

QCoro::Task<QStringList> FakeTunnelPlatform::environmentReport() {
  co_await enter(QStringLiteral("environmentReport"));
  co_return onEnvironmentReport();
}

}  // namespace movaro::test_support
