#pragma once

#include <functional>
#include <optional>

#include <QColor>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include "core/async/registration.h"

namespace movaro {

// One display: its full rectangle and, when the system reports one, the part that windows may
// use (without menu bar and dock).
struct DisplayInfo {
  QString id;
  QString name;
  QRect frame;
  std::optional<QRect> visibleArea;
  double scaleFactor = 1;

  bool operator==(const DisplayInfo&) const = default;
};

enum class TitleBarStyle { normal, hidden };

// Everything App does to its one window: the start-up's preparation and the title bar's
// buttons and dragging. The program binds it to the toolkit's window (QtWindowControl); tests
// use a scripted fake. Queries answer from the window's current state; commands take effect
// at once and announce what they changed through `changes`.
class WindowControl {
 public:
  virtual ~WindowControl() = default;

  // Completes once the window system can show the window.
  virtual QCoro::Task<> waitUntilReadyToShow() = 0;
  // Hidden: no system title bar; `windowButtonsVisible` keeps room for the window buttons
  // that the title bar then draws itself.
  virtual void setTitleBarStyle(TitleBarStyle style, bool windowButtonsVisible) = 0;
  virtual TitleBarStyle titleBarStyle() const = 0;

  virtual void show() = 0;
  virtual void focus() = 0;
  virtual void minimize() = 0;
  virtual void restore() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void close() = 0;
  virtual void setFullScreen(bool fullScreen) = 0;

  virtual bool isFullScreen() const = 0;
  virtual bool isMaximized() const = 0;
  virtual bool isMinimized() const = 0;
  virtual bool isFocused() const = 0;
  // Shown on screen (minimised windows count as shown); the current state, never failing.
  virtual bool isShown() const = 0;
  // The window system's answer whether the window is visible; it may fail.
  virtual QCoro::Task<bool> isVisible() = 0;

  virtual QString title() const = 0;
  virtual void setTitle(const QString& title) = 0;
  virtual QSize size() const = 0;
  virtual void setSize(QSize size) = 0;
  virtual QSize minimumSize() const = 0;
  virtual void setMinimumSize(QSize size) = 0;
  virtual QPoint position() const = 0;
  virtual void setPosition(QPoint position) = 0;
  virtual QColor backgroundColor() const = 0;
  virtual void setBackgroundColor(const QColor& color) = 0;

  // Lets the window system move the window with the pointer that is pressed now; false when
  // it cannot, and the caller moves it by itself.
  virtual bool startDragging() = 0;

  virtual QList<DisplayInfo> displays() const = 0;
  virtual DisplayInfo primaryDisplay() const = 0;
  virtual QPoint cursorScreenPoint() const = 0;

  // Told after every change of shown, minimised, maximised, full-screen or focus state.
  [[nodiscard]] virtual Registration changes(std::function<void()> listener) = 0;
};

}  // namespace movaro
