/*
 * Every way of ending the application goes into the shared termination round. Direct quit calls
 * do, and so does closing the last window when the stored setting says not to keep running. So
 * does the Quit event that the event filter catches on the application object.
 */
#include "AppDelegate.h"

#include <QCoreApplication>
#include <QEvent>

#include "MovaroDefaults.h"

namespace movaro::runner {

AppDelegate::AppDelegate(QStringList arguments, const MovaroDefaults& defaults, TerminationRound& round, Hooks hooks)
    : launchedHidden_(arguments.contains(QStringLiteral("--tray"))),
      defaults_(defaults),
      round_(round),
      hooks_(std::move(hooks)) {
  // The filter is installed only when an application instance already exists, so a delegate built
  // before one never sees Quit events.
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
}

AppDelegate::~AppDelegate() = default;

bool AppDelegate::keepRunningOnClose() const { return defaults_.keepRunningOnClose(); }

void AppDelegate::lastWindowClosed() {
  if (!keepRunningOnClose()) quit();
}

void AppDelegate::quit() { round_.request(); }

void AppDelegate::openSettings() {
  if (hooks_.showMainWindow) hooks_.showMainWindow();
  if (hooks_.openSettingsInApp) hooks_.openSettingsInApp();
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
    quit();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace movaro::runner
