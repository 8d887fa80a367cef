#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include "HelperState.h"
#include "MovaroDefaults.h"
#include "ProcessActivity.h"
#include "SystemPaths.h"
#include "core/async/timer.h"

namespace movaro {
class Scheduler;
}
namespace movaro::channels {
class BinaryMessenger;
class MethodChannel;
struct MethodCall;
class MethodResult;
}  // namespace movaro::channels

namespace movaro::runner {

class HelperClient;
class MainMenu;
class StatusItem;
class Workspace;

// The helper as the status item uses it: the shared status exchange and the stop of a running
// tunnel. Completions run on the main thread.
class MenuBarHelper {
 public:
  virtual ~MenuBarHelper() = default;
  virtual void status(std::function<void(HelperState)> completion) = 0;
  virtual void stopNow(std::function<void(bool ok)> completion) = 0;
};

// The helper client in that role.
class HelperClientMenuBarHelper final : public MenuBarHelper {
 public:
  explicit HelperClientMenuBarHelper(HelperClient& client) : client_(client) {}
  void status(std::function<void(HelperState)> completion) override;
  void stopNow(std::function<void(bool ok)> completion) override;

 private:
  HelperClient& client_;
};

// What the status item needs of the rest of the application; all pointers outlive the controller.
struct MenuBarSetup {
  Scheduler* scheduler = nullptr;
  MenuBarHelper* helper = nullptr;
  ProcessActivity* activity = nullptr;
  Workspace* workspace = nullptr;
  const MovaroDefaults* defaults = nullptr;
  // The controller's own copy: the paths it is given may belong to a start-up that has ended.
  std::optional<SystemPaths> paths;
  // The application's main menu; may be absent.
  const MainMenu* mainMenu = nullptr;
  // Makes the status item at install.
  std::function<std::unique_ptr<StatusItem>()> makeStatusItem;
  // The "MenuBarIcon" image; none when it is missing.
  std::function<std::optional<QIcon>()> loadIcon;
  // Brings the main window to the front.
  std::function<void()> showMainWindow;
  // Asks the application to terminate.
  std::function<void()> terminate;
  // The login item: its state, and a change answered with the state read back.
  std::function<void(std::function<void(bool)>)> autoStartGet;
  std::function<void(bool, std::function<void(bool)>)> autoStartSet;
  // The link bridge: takes the pending launch link (and from then on sends links), and takes the
  // function that sends a link to App.
  std::function<std::optional<QString>()> takeLaunchUrl;
  std::function<void(std::function<void(const QString&)>)> setLinkSend;
};

// The application's item in the menu bar and the native end of bridge/tray: it shows the
// connection state App pushes (or, while App is silent, what the helper reports), offers
// connect/disconnect, the three pages and quit, and answers App's calls about the launch, the
// login item, the Downloads folder and quitting.
class MenuBarController final : public QObject {
  Q_OBJECT
 public:
  static constexpr auto pollPeriod = std::chrono::seconds(2);
  static constexpr auto silenceLimit = std::chrono::seconds(7);
  static constexpr auto pulsePeriod = std::chrono::milliseconds(600);
  static const QSet<QString>& knownStatuses();

  explicit MenuBarController(MenuBarSetup setup);
  ~MenuBarController() override;

  // The installed controller, held weakly.
  static MenuBarController* current();

  // Set before install: stores the keep-running-on-close choice; whether the launch was hidden.
  std::function<void(bool)> onCloseBehavior;
  std::function<bool()> launchedHidden = [] { return false; };

  void install(channels::BinaryMessenger& messenger);

  // Sends "trayOpen" with the page to App when the channel exists (the main menu's settings).
  void sendTrayOpen(const QString& page);
  // Sends "willQuit" to App, which answers once it has saved what it could; `answered` runs on
  // that answer, whatever it is, and at once without a channel.
  void askAppBeforeQuit(std::function<void()> answered);

  // Shows an existing file (not a directory) selected in the file viewer; false otherwise.
  static bool revealInFinder(const QString& path, Workspace& workspace);

  const QString& connStatus() const { return connStatus_; }
  const Labels& labels() const { return labels_; }
  // The menu's actions, as its items trigger them.
  void onToggle();
  void onOpen(const QVariant& representedObject);
  void onQuit();
  // The menu is about to open.
  void menuNeedsUpdate() { rebuildMenu(); }

 private:
  void handle(const channels::MethodCall& call, const channels::MethodResult& result);
  QString t(const QString& key, const QString& fallback) const;
  QString statusText() const;
  bool appAttached() const { return lastAppPush_.has_value(); }
  bool appSilent() const;
  void rebuildMenu();
  void refresh();
  void updatePulse();
  void showToolTip(const QString& toolTip);
  void pollIfAppIdle();
  void setLabels(Labels labels);

  MenuBarSetup setup_;
  std::unique_ptr<StatusItem> statusItem_;
  std::unique_ptr<channels::MethodChannel> channel_;
  Timer poll_;
  Timer pulse_;
  bool pulseDim_ = false;
  std::optional<ProcessActivity::Token> activity_;
  QString connStatus_ = QStringLiteral("stopped");
  std::optional<std::int64_t> lastAppPush_;  // monotonic microseconds
  Labels labels_;
  QString shownToolTip_;
  QString shownDescription_;
};

}  // namespace movaro::runner
