#include "WindowActivation.h"

#include <QApplication>
#include <QWidget>

#include "MainWindow.h"

namespace movaro::runner {

void showMainWindow(AppWindows& windows) {
  windows.activateApplication();
  const auto listed = windows.windows();
  const AppWindows::Window* chosen = nullptr;
  for (const auto& w : listed)
    if (w.isMainWindow) {
      chosen = &w;
      break;
    }
  if (!chosen)
    for (const auto& w : listed)
      if (w.canBecomeMain) {
        chosen = &w;
        break;
      }
  if (!chosen) return;
  if (chosen->minimised) windows.restore(chosen->id);
  windows.makeKeyAndOrderFront(chosen->id);
}

void QtAppWindows::activateApplication() {
  // Linux desktops activate an application only through one of its windows, which
  // makeKeyAndOrderFront does; there is nothing to do for the application alone.
}

QList<AppWindows::Window> QtAppWindows::windows() {
  listed_.clear();
  QList<Window> out;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    const auto type = widget->windowType();
    // Menus, tool tips and the like are never brought forward as a window.
    if (!widget->isWindow() || (type != Qt::Window && type != Qt::Dialog)) continue;
    Window w;
    w.id = static_cast<int>(listed_.size());
    w.isMainWindow = qobject_cast<MainWindow*>(widget) != nullptr;
    // A hidden main window comes back (closing it only hides it); another hidden window stays put.
    w.canBecomeMain = widget->isVisible();
    w.minimised = widget->isMinimized();
    listed_.append(widget);
    out.append(w);
  }
  return out;
}

QWidget* QtAppWindows::at(int id) const { return id >= 0 && id < listed_.size() ? listed_[id].data() : nullptr; }

void QtAppWindows::restore(int id) {
  if (QWidget* w = at(id)) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
}

void QtAppWindows::makeKeyAndOrderFront(int id) {
  QWidget* w = at(id);
  if (!w) return;
  w->show();
  w->raise();
  w->activateWindow();
}

}  // namespace movaro::runner
