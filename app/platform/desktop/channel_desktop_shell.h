#pragma once

#include <memory>
#include <optional>

#include "core/async/scheduler.h"
#include "core/contracts/desktop_shell.h"

namespace movaro {

class DesktopBridge;

// The menu-bar item, the login item and the close behaviour over bridge/tray. The tray model is
// sent again every 2 s: the native side takes App for gone when no model came for 7 s.
class ChannelDesktopShell final : public DesktopShell {
 public:
  static constexpr std::chrono::seconds kResendPeriod{2};

  ChannelDesktopShell(std::shared_ptr<DesktopBridge> bridge, Scheduler& scheduler);

  Registration commands(std::function<void(const TrayCommand&)> listener) override;
  void pushTrayLabels(TrayLabels labels) override;
  void pushTray(TrayModel model) override;
  // Channel failures reach the caller as MovaroFailure.
  QCoro::Task<bool> autoStartGet() override;
  QCoro::Task<bool> autoStartSet(bool on) override;
  QCoro::Task<bool> launchedHidden() override;
  QCoro::Task<> setCloseBehavior(bool keepRunning) override;
  Registration beforeQuit(std::function<QCoro::Task<>()> handler) override;

 private:
  void sendModel();

  std::shared_ptr<DesktopBridge> bridge_;
  Scheduler& scheduler_;
  std::optional<TrayModel> lastModel_;
  Timer resend_;
};

}  // namespace movaro
