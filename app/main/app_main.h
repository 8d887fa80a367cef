#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QPoint>
#include <QSize>

#include "app/window_control.h"
#include "main/app_services.h"

class QWidget;

namespace movaro {

namespace channels {
class BinaryMessenger;
}

class Scheduler;
class SystemAppearance;

// What App's start-up needs of the program that hosts it.
struct AppHost {
  channels::BinaryMessenger& messenger;  // App's end of the channel pair
  Scheduler& scheduler;
  // Ends the process with `status` when App cannot start at all.
  std::function<void(int status)> exit;
  // In place of the toolkit's window, the system's appearance and this build's settings (tests).
  std::function<std::unique_ptr<WindowControl>(QWidget& window)> windowControl{};
  std::function<std::unique_ptr<SystemAppearance>()> appearance{};
  std::optional<AppSettings> settings{};
  // The application's version and build as the host's bundle states them; empty: the settings'.
  QString appVersion{};
  QString appBuild{};
  // The executable the host runs as, when it is not this process's own (tests); empty: this process's.
  QString executable{};
};

// App's entry. Gives App's root widget at once, for the host to place in its one window without
// showing it; then builds the services, the engine, the update centre and the controller, prepares
// the window that holds the root (size, place, title) and shows it unless launched hidden, and
// attaches the interface. Creates no application object and no window.
QWidget* startMovaroApp(AppHost host);

// The main menu's about item: the shell's about sheet in the root that startMovaroApp gave;
// nothing while the interface is not attached yet.
void openMovaroAbout(QWidget* root);

// The window preparation of the start-up: once the window can be shown, a hidden title bar with
// the window buttons, out of full screen, maximised or minimised state, 1040 x 840 centred on the
// display under the pointer, at least 360 x 440, a transparent background and the title.
QCoro::Task<> prepareWindow(WindowControl& window);

// Where a window of `size` is centred: on the first display whose visible origin and full size
// contain `pointer`, else on the primary one, within its visible area.
QPoint centredPosition(const QList<DisplayInfo>& displays, const DisplayInfo& primary, QPoint pointer, QSize size);

}  // namespace movaro
