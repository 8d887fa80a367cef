/*
 * Builds the application's single window and, once it knows no other copy is running, wires App to
 * the native side. load() splits a MessengerPair, hands App's end to hostApp and installs each
 * native handler on the other end, in this order: the tunnel, the keychain, system events,
 * notifications, then the status-item controller, which also receives the main menu. The window
 * owns every handler and helper it creates. Each handler reaches the program's long-lived parts,
 * such as the delegate, login item, links and defaults, through references taken from WindowParts.
 */
#include "MainWindow.h"

#include <QCloseEvent>
#include <QMenuBar>
#include <QTimer>

#include "AppDelegate.h"
#include "HelperClient.h"
#include "KeychainStore.h"
#include "LinkBridge.h"
#include "LocalNotifications.h"
#include "LoginItem.h"
#include "MainMenu.h"
#include "MenuBarController.h"
#include "MenuBarIcon.h"
#include "MovaroDefaults.h"
#include "NotificationCenter.h"
#include "ProcessActivity.h"
#include "SingleInstance.h"
#include "StatusItem.h"
#include "SystemEvents.h"
#include "VpnChannel.h"
#include "Workspace.h"
#include "channels/messenger_pair.h"

namespace movaro::runner {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QStringLiteral("Movaro 沐岚"));
  resize(kContentSize);
}

MainWindow::~MainWindow() {
  // App goes first: its channels are registered on the pair that the handlers below also use.
  delete takeCentralWidget();
  // The handlers are reset in reverse order of installation. menuBar_ goes before activity_
  // because its destructor may still end a process activity through it. notices_ goes before the
  // notification center and workspace it was given. The remaining members are destroyed after this
  // body, in reverse declaration order.
  menuBar_.reset();
  notices_.reset();
  events_.reset();
  secure_.reset();
  vpn_.reset();
}

bool MainWindow::load(WindowParts& parts) {
  // The delegate is stored before the single-instance check, so closeEvent still reports to it
  // when this copy yields.
  delegate_ = &parts.delegate;
  // Another copy runs: this one hands over its links and ends; nothing is hosted or installed.
  if (parts.instance.checkAtLaunch()) return false;

  pair_ = std::make_unique<channels::MessengerPair>();
  setCentralWidget(parts.hostApp(pair_->app()));
  // The size is set again once App's root widget is the central widget, so the window keeps
  // kContentSize with that content in place.
  resize(kContentSize);
  // App's end went to hostApp above; every handler below is installed on the native end.
  channels::BinaryMessenger& messenger = pair_->native();

  vpn_ = std::make_unique<VpnChannel>(
      VpnChannelParts{parts.helper, parts.check, parts.network, parts.bundle, parts.paths, parts.log});
  vpn_->install(messenger);

  secure_ = std::make_unique<KeychainStore>();
  secure_->install(messenger);

  events_ = std::make_unique<SystemEvents>(parts.network, parts.systemEvents);
  events_->install(messenger);

  workspace_ = std::make_unique<MacsimWorkspace>(parts.macsimRoot);
  notificationCenter_ = std::make_unique<MacsimNotificationCenter>(
      parts.macsimRoot, [this] { return isActiveWindow() && isVisible() && !isMinimized(); });
  AppDelegate& delegate = parts.delegate;
  notices_ = std::make_unique<LocalNotifications>(parts.scheduler, *notificationCenter_, *workspace_,
                                                  [&delegate] { delegate.showMainWindow(); });
  notices_->install(messenger);

  // Stays empty when no openAbout is given, so MainMenu falls back to its standard about box.
  std::function<void()> about;
  if (parts.openAbout)
    about = [this, &delegate, open = parts.openAbout] {
      delegate.showMainWindow();
      open(centralWidget());
    };
  mainMenu_ = std::make_unique<MainMenu>(
      *QMainWindow::menuBar(),
      MainMenu::Hooks{[&delegate] { delegate.openSettings(); }, [&delegate] { delegate.quit(); },
                      std::move(about), [this]() -> QWidget* { return this; }});

  activity_ = std::make_unique<MacsimProcessActivity>(parts.macsimRoot);
  menuBarHelper_ = std::make_unique<HelperClientMenuBarHelper>(parts.helper);
  MenuBarSetup setup;
  setup.scheduler = &parts.scheduler;
  setup.helper = menuBarHelper_.get();
  setup.activity = activity_.get();
  setup.workspace = workspace_.get();
  setup.defaults = &parts.defaults;
  setup.paths = parts.paths;
  setup.mainMenu = mainMenu_.get();
  // The flag is copied because parts lives only for the length of load().
  const bool withStatusItem = parts.withStatusItem;
  setup.makeStatusItem = [withStatusItem]() -> std::unique_ptr<StatusItem> {
    if (!withStatusItem) return nullptr;
    return std::make_unique<TrayStatusItem>();
  };
  setup.loadIcon = []() -> std::optional<QIcon> { return menuBarIcon(); };
  setup.showMainWindow = [&delegate] { delegate.showMainWindow(); };
  setup.terminate = [&delegate] { delegate.quit(); };
  LoginItem& loginItem = parts.loginItem;
  setup.autoStartGet = [&loginItem](std::function<void(bool)> answer) { loginItem.isEnabled(std::move(answer)); };
  setup.autoStartSet = [&loginItem](bool on, std::function<void(bool)> answer) {
    loginItem.setEnabled(on, std::move(answer));
  };
  LinkBridge& links = parts.links;
  setup.takeLaunchUrl = [&links] { return links.takeLaunchUrl(); };
  setup.setLinkSend = [&links](std::function<void(const QString&)> send) { links.send = std::move(send); };
  menuBar_ = std::make_unique<MenuBarController>(std::move(setup));
  const MovaroDefaults& defaults = parts.defaults;
  menuBar_->onCloseBehavior = [&defaults](bool keepRunning) { defaults.setKeepRunningOnClose(keepRunning); };
  menuBar_->launchedHidden = [&delegate] { return delegate.launchedHidden(); };
  menuBar_->install(messenger);

  // After this turn of the main loop, so that a moved application fixes its login item.
  QTimer::singleShot(0, this, [&loginItem] { loginItem.refreshPathIfNeeded(); });
  return true;
}

// The delegate hears only about closes that were accepted, and not at all if load() never ran.
void MainWindow::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  if (event->isAccepted() && delegate_) delegate_->lastWindowClosed();
}

}  // namespace movaro::runner
