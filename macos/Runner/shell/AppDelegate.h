#pragma once

#include <QObject>
#include <QStringList>
#include <functional>

#include "TerminationRound.h"

namespace movaro::runner {

class MovaroDefaults;

// What the application decides as a whole: whether it was launched into the menu bar, whether
// closing the window ends it, and how it ends (one termination round, whatever asked to quit).
class AppDelegate final : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    // Brings the main window to the front.
    std::function<void()> showMainWindow;
    // Sends "trayOpen" with "settings" to App when the status item has its channel.
    std::function<void()> openSettingsInApp;
  };

  // `arguments`: the process's, read once; `defaults` must outlive the delegate.
  AppDelegate(QStringList arguments, const MovaroDefaults& defaults, TerminationRound& round, Hooks hooks);
  ~AppDelegate() override;

  // True when the application was started with "--tray" (the login item does): the window stays
  // hidden at launch.
  bool launchedHidden() const { return launchedHidden_; }
  // The stored close behaviour; true (keep running in the menu bar) unless App stored false.
  bool keepRunningOnClose() const;
  // The last window was closed: the application ends only when it should not keep running.
  void lastWindowClosed();
  // Every quit comes here: the status item, the main menu, App's "quitApp", the system's quit.
  void quit();
  // The main menu's settings item.
  void openSettings();
  void showMainWindow() const {
    if (hooks_.showMainWindow) hooks_.showMainWindow();
  }

 protected:
  // The system's quit request reaches Qt as a Quit event: it joins the termination round instead
  // of ending the event loop at once.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  const bool launchedHidden_;
  const MovaroDefaults& defaults_;
  TerminationRound& round_;
  Hooks hooks_;
};

}  // namespace movaro::runner
