#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <QStringList>

#include "core/async/cancel_token.h"
#include "core/async/registration.h"
#include "core/model/app_info.h"
#include "core/model/kernel_call_exception.h"
#include "core/model/kernel_parse_answer.h"
#include "core/model/physical_probe.h"
#include "core/model/traffic.h"
#include "core/model/tunnel.h"

namespace movaro {

// Everything that only the native side can do. Queries never raise (directories aside) and
// give their neutral value on any failure; commands raise MovaroFailure made from the native
// error; the two command-line parsing runs raise KernelCallException. All operations are called
// on the event loop.
class TunnelPlatform {
 public:
  static constexpr int kDefaultKernelLogBytes = 65536;

  virtual ~TunnelPlatform() = default;

  // --- connection control
  // Returns once consent is given and the helper is installed and answers.
  virtual QCoro::Task<> prepare(TunnelMethod method) = 0;
  // Returns when the native side accepted the start, not when the tunnel is up.
  virtual QCoro::Task<> start(TunnelStartRequest request) = 0;
  // Whether the native side accepted; false on any failure.
  virtual QCoro::Task<bool> stop(StopReason reason) = 0;
  // Whether a start in progress was abandoned; false on any failure.
  virtual QCoro::Task<bool> abortStart() = 0;
  // None means "no answer", also for an unknown state word.
  virtual QCoro::Task<std::optional<TunnelStatusReport>> queryStatus() = 0;
  // Broadcast stream; undecodable events and stream errors are dropped.
  [[nodiscard]] virtual Registration events(std::function<void(const PlatformEvent&)> listener) = 0;

  // --- control of the running engine
  virtual QCoro::Task<> setMode(RoutingMode mode) = 0;
  virtual QCoro::Task<> switchNode(QString tag) = 0;
  virtual QCoro::Task<> reload(QString config) = 0;
  // Called only when the capabilities report a restore store.
  virtual QCoro::Task<> saveRestoreConfig(std::optional<QString> config) = 0;
  virtual QCoro::Task<> saveRestoreMode(RoutingMode mode) = 0;

  // --- measurement and probes
  virtual QCoro::Task<std::optional<TrafficSample>> trafficRate() = 0;
  virtual QCoro::Task<NetworkSnapshot> currentNetwork() = 0;
  virtual QCoro::Task<TunnelPreflight> preflight(TunnelMethod method) = 0;
  virtual QCoro::Task<QStringList> conflictingApps() = 0;
  // None also when cancelled or too slow.
  virtual QCoro::Task<std::optional<PhysicalProbeResult>> physicalProbe(PhysicalProbeRequest request,
                                                                        CancelToken cancel) = 0;
  // One line of JSON as the engine's NTP probe prints it; {"ok":false,"err":...} on failure.
  virtual QCoro::Task<QString> ntpProbe(QString servers, std::chrono::microseconds perServerTimeout) = 0;
  virtual QCoro::Task<> setClockOffsetMs(std::int64_t offsetMs) = 0;

  // --- URL tests through the engine
  // Replaces (cancels) a previous run; raises coreMissing or platformCallFailed.
  virtual QCoro::Task<> startPreconnectUrlTest(PreconnectUrlTestRequest request) = 0;
  virtual QCoro::Task<PreconnectUrlTestProgress> pollPreconnectUrlTest() = 0;
  virtual QCoro::Task<> cancelPreconnectUrlTest() = 0;
  virtual QCoro::Task<QString> preconnectUrlTestSetup() = 0;
  virtual QCoro::Task<QHash<QString, QString>> preconnectUrlTestReasons() = 0;
  // Node tag -> milliseconds; empty when the tunnel cannot test.
  virtual QCoro::Task<QHash<QString, int>> connectedUrlTestAll() = 0;
  virtual QCoro::Task<std::optional<int>> connectedUrlTestOne(QString tag) = 0;
  virtual QCoro::Task<> cancelConnectedUrlTest() = 0;

  // --- engine command line
  // The engine's JSON array of outbounds for a share-link list, with its remarks.
  virtual QCoro::Task<KernelParseAnswer> parseSubscription(QString text) = 0;
  // The engine's JSON object with the configuration's outbounds and the warnings.
  virtual QCoro::Task<QString> importConfigWithWarnings(QString text) = 0;

  // --- information
  virtual TunnelCapabilities capabilities() const = 0;
  // On failure: version "0.1.0", empty build and engine version.
  virtual QCoro::Task<AppInfo> appInfo() = 0;
  // The same value on every later call; raises MovaroFailure platformCallFailed.
  virtual QCoro::Task<AppDirectories> directories() = 0;
  // Path of the runnable engine executable, or none.
  virtual QCoro::Task<std::optional<QString>> corePath() = 0;
  // The tail of the engine's log, at most maxBytes bytes.
  virtual QCoro::Task<QString> kernelLog(int maxBytes = kDefaultKernelLogBytes) = 0;
  virtual QCoro::Task<QString> crashLog() = 0;
  // On failure, a line saying so inside the list.
  virtual QCoro::Task<QStringList> environmentReport() = 0;
};

}  // namespace movaro
