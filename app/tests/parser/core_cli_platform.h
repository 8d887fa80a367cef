#pragma once

#include <memory>

#include "core/async/qt_scheduler.h"
#include "fake_tunnel_platform.h"
#include "platform/core_cli.h"

namespace movaro::test_support {

// A test platform whose two parsing runs go to the real engine through CoreCli; every other
// operation keeps the fake's neutral answers.
class CoreCliPlatform : public FakeTunnelPlatform {
 public:
  explicit CoreCliPlatform(CoreCli::Settings settings) : cli_(scheduler_, std::move(settings)) {}

  QCoro::Task<QString> parseSubscription(QString text) override { return cli_.parseSubscription(std::move(text)); }
  QCoro::Task<QString> importConfigWithWarnings(QString text) override {
    return cli_.importConfigWithWarnings(std::move(text));
  }

 private:
  QtScheduler scheduler_;
  CoreCli cli_;
};

}  // namespace movaro::test_support
