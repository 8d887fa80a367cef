#pragma once

#include <QList>
#include <QPointer>

class QWidget;

namespace movaro::runner {

// The application's windows as the activation sees them, so that the choice of window is tested
// with a recording fake.
class AppWindows {
 public:
  struct Window {
    int id = 0;  // valid until the next call of windows()
    bool isMainWindow = false;
    bool canBecomeMain = false;
    bool minimised = false;
  };

  virtual ~AppWindows() = default;
  // Brings the application itself to the front, whatever other application is active.
  virtual void activateApplication() = 0;
  // In the order the application lists them.
  virtual QList<Window> windows() = 0;
  virtual void restore(int id) = 0;
  virtual void makeKeyAndOrderFront(int id) = 0;
};

// Brings the main window to the front, or failing that the first window that can be main; with
// neither, only the application is activated.
void showMainWindow(AppWindows& windows);

// The program's windows: Qt's top-level widgets.
class QtAppWindows final : public AppWindows {
 public:
  void activateApplication() override;
  QList<Window> windows() override;
  void restore(int id) override;
  void makeKeyAndOrderFront(int id) override;

 private:
  QWidget* at(int id) const;

  QList<QPointer<QWidget>> listed_;
};

}  // namespace movaro::runner
