#pragma once

#include "core/contracts/desktop_shell.h"

namespace movaro {

// No menu bar, no login item: commands never come, nothing is pushed.
class NoDesktopShell final : public DesktopShell {
 public:
  Registration commands(std::function<void(const TrayCommand&)> listener) override;
  void pushTrayLabels(TrayLabels labels) override;
  void pushTray(TrayModel model) override;
  QCoro::Task<bool> autoStartGet() override;
  QCoro::Task<bool> autoStartSet(bool on) override;
  QCoro::Task<bool> launchedHidden() override;
  QCoro::Task<> setCloseBehavior(bool keepRunning) override;
  Registration beforeQuit(std::function<QCoro::Task<>()> handler) override;
};

}  // namespace movaro
