/*
 * Desktop shell stub. Listeners and quit handlers are dropped, and tray pushes are ignored. Every
 * auto-start and hidden-launch query answers false, and so does a set call, so callers see any
 * change as not applied.
 */
#include "platform/unsupported/no_desktop_shell.h"

namespace movaro {

Registration NoDesktopShell::commands(std::function<void(const TrayCommand&)>) {
  return Registration();
}
void NoDesktopShell::pushTrayLabels(TrayLabels) {}
void NoDesktopShell::pushTray(TrayModel) {}
QCoro::Task<bool> NoDesktopShell::autoStartGet() {
  co_return false;
}
QCoro::Task<bool> NoDesktopShell::autoStartSet(bool) {
  co_return false;
}
QCoro::Task<bool> NoDesktopShell::launchedHidden() {
  co_return false;
}
QCoro::Task<> NoDesktopShell::setCloseBehavior(bool) {
  co_return;
}
Registration NoDesktopShell::beforeQuit(std::function<QCoro::Task<>()>) {
  return Registration();
}

}  // namespace movaro
