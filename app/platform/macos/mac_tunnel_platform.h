#pragma once

#include <memory>
#include <optional>

#include "channels/event_channel.h"
#include "channels/method_channel.h"
#include "core/async/generation.h"
#include "core/async/sync_broadcast.h"
#include "core/contracts/tunnel_platform.h"
#include "platform/core_cli.h"

namespace movaro {

class CoreUrlTestRun;

// The tunnel platform of macOS: control, status, checks and probes over bridge/vpn, system events
// over bridge/events, and the engine's command line for parsing and URL tests. Lives on the event
// loop as long as App.
class MacTunnelPlatform final : public TunnelPlatform {
 public:
  static constexpr std::chrono::seconds kConnectedTestPoll{1};
  static constexpr int kConnectedTestMaxPolls = 30;
  static constexpr std::chrono::milliseconds kPreflightCallLimit{5500};
  static constexpr std::chrono::seconds kPhysicalProbeLimit{13};
  static constexpr std::chrono::seconds kSingleNodeWait{35};

  // `start` replaces the ordinary process start of the engine runs (tests set the environment).
  MacTunnelPlatform(channels::BinaryMessenger& messenger, Scheduler& scheduler,
                    CoreCli::ProcessStart start = {});
  ~MacTunnelPlatform() override;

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

  TunnelCapabilities capabilities() const override;
  QCoro::Task<AppInfo> appInfo() override;
  QCoro::Task<AppDirectories> directories() override;
  QCoro::Task<std::optional<QString>> corePath() override;
  QCoro::Task<QString> kernelLog(int maxBytes = kDefaultKernelLogBytes) override;
  QCoro::Task<QString> crashLog() override;
  QCoro::Task<QStringList> environmentReport() override;

  static TunnelCapabilities macCapabilities();

 private:
  // The answer, or none on any failure of the call.
  QCoro::Task<std::optional<channels::Value>> ask(const char* method, channels::Value arguments = nullptr);
  QCoro::Task<std::optional<QString>> control(const char* method, channels::Value arguments);
  bool tunnelActive() const;

  channels::MethodChannel vpn_;
  channels::EventChannel events_;
  Scheduler& scheduler_;
  CoreCli cli_;
  std::optional<channels::EventSubscription> eventSubscription_;
  SyncBroadcast<PlatformEvent> eventListeners_;
  std::optional<AppDirectories> directories_;
  std::optional<QString> corePath_;
  std::shared_ptr<CoreUrlTestRun> preconnectRun_;
  std::optional<std::int64_t> clockOffsetMs_;
  Generation allNodesGeneration_;
  // UTF-8: half the size of the text for thousands of nodes, kept for as long as the tunnel runs.
  // The group's members are read from it when a test of all nodes needs them.
  std::optional<QByteArray> lastConfig_;
  std::shared_ptr<CoreUrlTestRun> singleNodeRun_;
  Generation singleNodeGeneration_;
  std::int64_t startsInFlight_ = 0;
  std::optional<TunnelState> stateHint_;
  CancelToken allNodesCancel_;
};

}  // namespace movaro
