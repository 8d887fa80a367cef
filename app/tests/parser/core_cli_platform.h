#pragma once

#include <map>
#include <memory>

#include "core/async/qt_scheduler.h"
#include "fake_tunnel_platform.h"
#include "platform/core_cli.h"
#include "platform/core_process.h"

namespace movaro::test_support {

// Settings that run the stand-in engine built with the tests, with extra environment variables
// (its test knobs).
inline CoreCli::Settings standinEngineSettings(std::map<QString, QString> env = {}) {
  CoreCli::Settings settings;
  settings.corePath = []() -> QCoro::Task<std::optional<QString>> { co_return QString::fromUtf8(MOVARO_CORE_PATH); };
  settings.start = [env](QString executable, QStringList arguments) -> QCoro::Task<std::unique_ptr<CoreProcess>> {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : env) environment.insert(name, value);
    co_return co_await CoreProcess::start(executable, arguments, environment);
  };
  return settings;
}

// A test platform whose two parsing runs and NTP probe go to the real engine through CoreCli;
// every other operation keeps the fake's neutral answers.
class CoreCliPlatform : public FakeTunnelPlatform {
 public:
  explicit CoreCliPlatform(CoreCli::Settings settings) : cli_(scheduler_, std::move(settings)) {}
  // CoreCli's time-outs run on the test's scheduler (virtual time with a FakeScheduler).
  CoreCliPlatform(Scheduler& scheduler, CoreCli::Settings settings) : cli_(scheduler, std::move(settings)) {}

  QCoro::Task<KernelParseAnswer> parseSubscription(QString text) override {
    return cli_.parseSubscription(std::move(text));
  }
  QCoro::Task<QString> importConfigWithWarnings(QString text) override {
    return cli_.importConfigWithWarnings(std::move(text));
  }
  // The servers are handed on as given.
  QCoro::Task<QString> ntpProbe(QString servers, std::chrono::microseconds perServerTimeout) override {
    calls.append(QStringLiteral("ntpProbe"));
    return cli_.ntpProbe(std::move(servers), perServerTimeout);
  }

 private:
  QtScheduler scheduler_;
  CoreCli cli_;
};

}  // namespace movaro::test_support
