#pragma once

#include <functional>

#include <QCoro/QCoroTask>

#include "core/async/registration.h"
#include "core/model/tray.h"

namespace movaro {

// The menu-bar item, the login item and the window's close behaviour.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // Broadcast stream of commands from the menu bar.
  [[nodiscard]] virtual Registration commands(std::function<void(const TrayCommand&)> listener) = 0;
  // Fire and forget.
  virtual void pushTrayLabels(TrayLabels labels) = 0;
  virtual void pushTray(TrayModel model) = 0;
  // Whether the application starts at login; a channel failure reaches the caller.
  virtual QCoro::Task<bool> autoStartGet() = 0;
  // Answers the resulting state; a channel failure reaches the caller.
  virtual QCoro::Task<bool> autoStartSet(bool on) = 0;
  // Whether the application was started hidden, in the menu bar only; false on any failure.
  virtual QCoro::Task<bool> launchedHidden() = 0;
  // A channel failure reaches the caller.
  virtual QCoro::Task<> setCloseBehavior(bool keepRunning) = 0;
  // The application is about to end: the shell waits, within its own bound, until the task of
  // the one registered handler has ended.
  [[nodiscard]] virtual Registration beforeQuit(std::function<QCoro::Task<>()> handler) = 0;
};

}  // namespace movaro
