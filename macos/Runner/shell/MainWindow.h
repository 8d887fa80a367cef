#pragma once

#include <QMainWindow>
#include <filesystem>
#include <functional>
#include <memory>

#include "SystemPaths.h"

namespace movaro {
class Scheduler;
namespace channels {
class BinaryMessenger;
class MessengerPair;
}  // namespace channels
}  // namespace movaro

namespace movaro::runner {

class AppDelegate;
class ConnectionCheck;
class HelperClient;
class KeychainStore;
class LinkBridge;
class LocalNotifications;
class LoginItem;
class MainBundle;
class MainMenu;
class MenuBarController;
class MenuBarHelper;
class MovaroDefaults;
class NetworkWatch;
class NotificationCenter;
class ProcessActivity;
class RunnerLog;
class SingleInstance;
class SystemEventSource;
class SystemEvents;
class VpnChannel;
class Workspace;

// What the window's start-up works with, for the length of load() only: whatever the window keeps
// of it is copied, or is a reference to the program's own parts, which outlive the window.
struct WindowParts {
  Scheduler& scheduler;
  SystemPaths paths;
  std::filesystem::path macsimRoot;
  std::shared_ptr<RunnerLog> log;
  HelperClient& helper;
  ConnectionCheck& check;
  NetworkWatch& network;
  SystemEventSource& systemEvents;
  const MainBundle& bundle;
  const MovaroDefaults& defaults;
  SingleInstance& instance;
  LinkBridge& links;
  LoginItem& loginItem;
  AppDelegate& delegate;
  // Hosts App on its end of the channels and gives App's root widget (App's entry in the program).
  std::function<QWidget*(channels::BinaryMessenger& app)> hostApp;
  // The status item; none where the desktop has no tray (the menu stays reachable from App).
  bool withStatusItem = true;
  // Opens App's about sheet in the root hostApp gave (the main menu's about item).
  std::function<void(QWidget* appRoot)> openAbout{};
};

// The one window of the application. Its start-up hosts App and serves App's channels: the tunnel,
// the keychain, system events, notifications and the status item. A copy that yields to another
// running copy stays without content.
class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr QSize kContentSize{1040, 840};

  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // The start-up; false when another copy runs and this one yields (nothing is hosted).
  bool load(WindowParts& parts);

  VpnChannel* vpn() const { return vpn_.get(); }
  KeychainStore* secure() const { return secure_.get(); }
  SystemEvents* events() const { return events_.get(); }
  LocalNotifications* notices() const { return notices_.get(); }
  MenuBarController* menuBar() const { return menuBar_.get(); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  AppDelegate* delegate_ = nullptr;
  std::unique_ptr<channels::MessengerPair> pair_;
  // What the handlers use, kept beside them.
  std::unique_ptr<NotificationCenter> notificationCenter_;
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<ProcessActivity> activity_;
  std::unique_ptr<MenuBarHelper> menuBarHelper_;
  std::unique_ptr<MainMenu> mainMenu_;
  std::unique_ptr<VpnChannel> vpn_;
  std::unique_ptr<KeychainStore> secure_;
  std::unique_ptr<SystemEvents> events_;
  std::unique_ptr<LocalNotifications> notices_;
  std::unique_ptr<MenuBarController> menuBar_;
};

}  // namespace movaro::runner
