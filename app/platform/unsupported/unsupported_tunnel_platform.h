/*
 * Declares the fallback tunnel platform, which covers the whole TunnelPlatform contract with no
 * native layer. Construction takes the platform's display name and two optional texts. A failure
 * reason replaces the default unavailable message, and a startup error is named in the environment
 * report. Its state is limited to fixed capabilities, version strings from app_version.h and a
 * directory set that is made once.
 */
#pragma once

#include <optional>

#include "app_version.h"
#include "core/contracts/tunnel_platform.h"

namespace movaro {

// The tunnel platform of last resort: App still opens and explains why it cannot connect. Touches
// no channel and no process; only `directories` creates anything (a private temporary directory).
class UnsupportedTunnelPlatform final : public TunnelPlatform {
 public:
  // Both optionals default to none, which gives the generic message and the generic environment
  // report.
  UnsupportedTunnelPlatform(QString platformName, std::optional<QString> failureReason = std::nullopt,
                            std::optional<QString> startupError = std::nullopt);

  // The failure reason, or "<platform> 版的连接功能还在开发中，暂时无法连接。"
  QString unavailableMessage() const;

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
  // Throws MovaroFailure when the temporary directory cannot be made.
  QCoro::Task<AppDirectories> directories() override;
  QCoro::Task<std::optional<QString>> corePath() override;
  // The default size comes from the contract header; this implementation ignores the argument and
  // returns empty text.
  QCoro::Task<QString> kernelLog(int maxBytes = kDefaultKernelLogBytes) override;
  QCoro::Task<QString> crashLog() override;
  QCoro::Task<QStringList> environmentReport() override;

 private:
  // Builds the platformCallFailed failure that the connecting calls throw.
  MovaroFailure unavailable() const;

  QString platformName_;
  // Initialised from the build's constants and returned by appInfo.
  QString version_ = QString::fromLatin1(kAppVersion);
  QString build_ = QString::number(kAppBuild);
  TunnelCapabilities capabilities_;
  // Empty until directories succeeds; from then on each call returns a copy of it.
  std::optional<AppDirectories> directories_;
  std::optional<QString> failureReason_;
  std::optional<QString> startupError_;
};

}  // namespace movaro
