/*
 * Declares the scriptable fake. Public handler fields let a test script each answer. Public record
 * fields hold what was asked, in order, so a test can inspect it. emitEvent and eventListenerCount
 * drive and observe the listeners registered through events. Every override forwards into these
 * fields, and capabilities just returns a copy of caps.
 */
#pragma once

#include <functional>
#include <optional>

#include <QHash>
#include <QString>
#include <QStringList>

#include "core/async/sync_broadcast.h"
#include "core/contracts/tunnel_platform.h"

namespace movaro::test_support {

// A scriptable TunnelPlatform for tests. Every operation records its name in `calls`, then
// awaits `pause` (when set: a test can hold an answer back, e.g. on a fake scheduler's delay),
// then answers through its handler. Handlers default to the contract's neutral answers
// (commands succeed, queries give their neutral value); a handler may throw to script a
// failure. Do not replace `pause` or a handler while a call is in flight.
class FakeTunnelPlatform : public TunnelPlatform {
 public:
  FakeTunnelPlatform();

  // Holds one entry per call, in arrival order, including events registrations. Duplicates are
  // kept, which callCount relies on.
  QStringList calls;
  // Empty by default. When set, each coroutine operation awaits the task it returns before
  // answering.
  std::function<QCoro::Task<>(QString operation)> pause;

  // Returned by value from capabilities, so a change here affects only later calls.
  TunnelCapabilities caps;
  // Command handlers may stay empty because their operations check them. The handlers that return
  // a value below are called unchecked and must stay set.
  std::function<void(TunnelMethod)> onPrepare;
  std::function<void(const TunnelStartRequest&)> onStart;
  std::function<bool(StopReason)> onStop;
  std::function<bool()> onAbortStart;
  std::function<std::optional<TunnelStatusReport>()> onQueryStatus;
  std::function<void(RoutingMode)> onSetMode;
  std::function<void(const QString&)> onSwitchNode;
  std::function<void(const QString&)> onReload;
  std::function<std::optional<TrafficSample>()> onTrafficRate;
  std::function<NetworkSnapshot()> onCurrentNetwork;
  std::function<TunnelPreflight(TunnelMethod)> onPreflight;
  std::function<QStringList()> onConflictingApps;
  std::function<std::optional<PhysicalProbeResult>(const PhysicalProbeRequest&, const CancelToken&)> onPhysicalProbe;
  std::function<QString(const QString&, std::chrono::microseconds)> onNtpProbe;
  std::function<void(const PreconnectUrlTestRequest&)> onStartPreconnectUrlTest;
  std::function<PreconnectUrlTestProgress()> onPollPreconnectUrlTest;
  std::function<QHash<QString, QString>()> onPreconnectUrlTestReasons;
  std::function<QHash<QString, int>()> onConnectedUrlTestAll;
  std::function<std::optional<int>(const QString&)> onConnectedUrlTestOne;
  std::function<KernelParseAnswer(const QString&)> onParseSubscription;
  std::function<QString(const QString&)> onImportConfigWithWarnings;
  std::function<AppInfo()> onAppInfo;
  std::function<AppDirectories()> onDirectories;
  std::function<std::optional<QString>()> onCorePath;
  std::function<QString(int maxBytes)> onKernelLog;
  std::function<QString()> onCrashLog;
  std::function<QStringList()> onEnvironmentReport;

  // What the calls handed over, latest last.
  QList<TunnelStartRequest> startRequests;
  QList<StopReason> stopReasons;
  // Empty until setClockOffsetMs runs, then holds only the latest value. restoreConfig and
  // restoreMode below behave the same way for their save calls.
  std::optional<std::int64_t> clockOffsetMs;
  std::optional<QString> restoreConfig;
  std::optional<RoutingMode> restoreMode;

  // Delivers an event to every listener of `events`.
  void emitEvent(const PlatformEvent& event) { events_.publish(event); }
  // Counts the listeners still registered through events.
  int eventListenerCount() const { return events_.listenerCount(); }
  // Counts exact matches of the name in calls, for example 2 after two queryStatus calls.
  int callCount(const QString& operation) const { return static_cast<int>(calls.count(operation)); }

  QCoro::Task<> prepare(TunnelMethod method) override;
  QCoro::Task<> start(TunnelStartRequest request) override;
  QCoro::Task<bool> stop(StopReason reason) override;
  QCoro::Task<bool> abortStart() override;
  QCoro::Task<std::optional<TunnelStatusReport>> queryStatus() override;
  Registration events(std::function<void(const PlatformEvent&)> listener) override;
  QCoro::Task<> setMode(RoutingMode mode) override;
  QCoro::Task<> switchNode(QString tag) override;
  QCoro::Task<> reload(QString config) override;
  QCoro::Task<> saveRestoreConfig(std::optional<QString> config) override;
  QCoro::Task<> saveRestoreMode(RoutingMode mode) override;
  QCoro::Task<std::optional<TrafficSample>> trafficRate() override;
  QCoro::Task<NetworkSnapshot> currentNetwork() override;
  QCoro::Task<TunnelPreflight> preflight(TunnelMethod method) override;
  QCoro::Task<QStringList> conflictingApps() override;
  QCoro::Task<std::optional<PhysicalProbeResult>> physicalProbe(PhysicalProbeRequest request,
                                                                CancelToken cancel) override;
  QCoro::Task<QString> ntpProbe(QString servers, std::chrono::microseconds perServerTimeout) override;
  QCoro::Task<> setClockOffsetMs(std::int64_t offsetMs) override;
  QCoro::Task<> startPreconnectUrlTest(PreconnectUrlTestRequest request) override;
  QCoro::Task<PreconnectUrlTestProgress> pollPreconnectUrlTest() override;
  QCoro::Task<> cancelPreconnectUrlTest() override;
  QCoro::Task<QString> preconnectUrlTestSetup() override;
  QCoro::Task<QHash<QString, QString>> preconnectUrlTestReasons() override;
  QCoro::Task<QHash<QString, int>> connectedUrlTestAll() override;
  QCoro::Task<std::optional<int>> connectedUrlTestOne(QString tag) override;
  QCoro::Task<> cancelConnectedUrlTest() override;
  QCoro::Task<KernelParseAnswer> parseSubscription(QString text) override;
  QCoro::Task<QString> importConfigWithWarnings(QString text) override;
  // Inline and synchronous, so it is neither recorded in calls nor paused.
  TunnelCapabilities capabilities() const override { return caps; }
  QCoro::Task<AppInfo> appInfo() override;
  QCoro::Task<AppDirectories> directories() override;
  QCoro::Task<std::optional<QString>> corePath() override;
  // Direct calls on the fake take this default. Calls through a TunnelPlatform reference take the
  // default from the base declaration.
  QCoro::Task<QString> kernelLog(int maxBytes = kDefaultKernelLogBytes) override;
  QCoro::Task<QString> crashLog() override;
  QCoro::Task<QStringList> environmentReport() override;

 private:
  // The shared opening step of every coroutine operation.
  QCoro::Task<> enter(QString operation);

  // Delivers published events to the listeners at once: the events test sees them in seen without
  // running an event loop.
  SyncBroadcast<PlatformEvent> events_;
};

}  // namespace movaro::test_support
