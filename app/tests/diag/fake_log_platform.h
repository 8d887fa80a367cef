/*
 * Answers a diagnostic log under test with canned data. The directory set, engine log text, crash
 * text and environment lines come from public fields that the test fills in before the call. Three
 * flags make the directory, engine log and environment calls throw instead. Each engine log call
 * records its byte limit first, so a test can check the limit even when the call then fails. Calls
 * that would drive a tunnel or parse input throw a logic error through refuse. Harmless queries
 * return empty or default values, so an unexpected use shows up as a failure rather than as quiet
 * data.
 */
#pragma once

#include <stdexcept>

#include <QStringList>

#include "core/contracts/tunnel_platform.h"
#include "core/model/failure.h"

namespace movaro::testing_fakes {

// A tunnel platform that only answers what the diagnostic log asks: directories, the engine's
// log, the crash log and the environment report. Everything else refuses.
class FakeLogPlatform final : public TunnelPlatform {
 public:
  // Copied out on each directories call, so a change between two calls takes effect on the next
  // one.
  AppDirectories dirs;
  bool directoriesFail = false;
  QString kernel;
  bool kernelFails = false;
  QString crash;
  QStringList environment;
  bool environmentFails = false;
  // Grows by one entry per kernelLog call, in call order, and nothing here clears it.
  QList<int> kernelLogRequests;

  QCoro::Task<AppDirectories> directories() override {
    if (directoriesFail) throw std::runtime_error("no directories");
    co_return AppDirectories(dirs);
  }
  QCoro::Task<QString> kernelLog(int maxBytes) override {
    // Recorded before the failure check, so a call that throws is still counted.
    kernelLogRequests.append(maxBytes);
    if (kernelFails) throw std::runtime_error("channel gone");
    co_return QString(kernel);
  }
  // Has no failure switch; an empty crash string is the only way to give no crash text.
  QCoro::Task<QString> crashLog() override { co_return QString(crash); }
  QCoro::Task<QStringList> environmentReport() override {
    if (environmentFails) throw std::runtime_error("no report");
    co_return QStringList(environment);
  }

  QCoro::Task<> prepare(TunnelMethod) override { refuse(); co_return; }
  QCoro::Task<> start(TunnelStartRequest) override { refuse(); co_return; }
  // Stopping and aborting answer false instead of refusing, so a log that happens to call them
  // does not fail.
  QCoro::Task<bool> stop(StopReason) override { co_return false; }
  QCoro::Task<bool> abortStart() override { co_return false; }
  QCoro::Task<std::optional<TunnelStatusReport>> queryStatus() override { co_return std::nullopt; }
  Registration events(std::function<void(const PlatformEvent&)>) override { return {}; }
  QCoro::Task<> setMode(RoutingMode) override { refuse(); co_return; }
  QCoro::Task<> switchNode(QString) override { refuse(); co_return; }
  QCoro::Task<> reload(QString) override { refuse(); co_return; }
  QCoro::Task<> saveRestoreConfig(std::optional<QString>) override { co_return; }
  QCoro::Task<> saveRestoreMode(RoutingMode) override { co_return; }
  QCoro::Task<std::optional<TrafficSample>> trafficRate() override { co_return std::nullopt; }
  QCoro::Task<NetworkSnapshot> currentNetwork() override { co_return NetworkSnapshot{}; }
  QCoro::Task<TunnelPreflight> preflight(TunnelMethod) override { co_return TunnelPreflight{}; }
  QCoro::Task<QStringList> conflictingApps() override { co_return QStringList(); }
  QCoro::Task<std::optional<PhysicalProbeResult>> physicalProbe(PhysicalProbeRequest, CancelToken) override {
    co_return std::nullopt;
  }
  QCoro::Task<QString> ntpProbe(QString, std::chrono::microseconds) override { co_return QString(); }
  QCoro::Task<> setClockOffsetMs(std::int64_t) override { co_return; }
  QCoro::Task<> startPreconnectUrlTest(PreconnectUrlTestRequest) override { refuse(); co_return; }
  QCoro::Task<PreconnectUrlTestProgress> pollPreconnectUrlTest() override { co_return PreconnectUrlTestProgress{}; }
  QCoro::Task<> cancelPreconnectUrlTest() override { co_return; }
  QCoro::Task<QString> preconnectUrlTestSetup() override { co_return QString(); }
  QCoro::Task<QHash<QString, QString>> preconnectUrlTestReasons() override { co_return QHash<QString, QString>(); }
  QCoro::Task<QHash<QString, int>> connectedUrlTestAll() override { co_return QHash<QString, int>(); }
  QCoro::Task<std::optional<int>> connectedUrlTestOne(QString) override { co_return std::nullopt; }
  QCoro::Task<> cancelConnectedUrlTest() override { co_return; }
  QCoro::Task<KernelParseAnswer> parseSubscription(QString) override {
    refuse();
    co_return KernelParseAnswer{};
  }
  QCoro::Task<QString> importConfigWithWarnings(QString) override { refuse(); co_return QString(); }
  TunnelCapabilities capabilities() const override { return TunnelCapabilities{}; }
  QCoro::Task<AppInfo> appInfo() override { co_return AppInfo{}; }
  QCoro::Task<std::optional<QString>> corePath() override { co_return std::nullopt; }

 private:
  // Marked noreturn, yet each caller still ends in co_return, because a body with no co_ keyword
  // would not be a coroutine and could not return its Task type.
  [[noreturn]] static void refuse() { throw std::logic_error("not used by the diagnostic log"); }
};

}  // namespace movaro::testing_fakes
