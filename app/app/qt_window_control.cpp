/*
 * Implements WindowControl on a top-level QWidget held through a QPointer; each command forwards
 * to the widget and does nothing, or returns an empty value, once the widget is gone. An event
 * filter turns show, hide, state and activation events into one broadcast that changes() listeners
 * hear. Window states are changed bit by bit, so minimizing, maximizing and full screen leave the
 * other flags in place.
 */
#include "app/qt_window_control.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

namespace movaro {

namespace {

DisplayInfo displayOf(const QScreen* screen) {
  // A null screen gives a default DisplayInfo, and an empty model falls back to the screen's name.
  if (!screen) return {};
  return DisplayInfo{screen->name(), screen->model().isEmpty() ? screen->name() : screen->model(),
                     screen->geometry(), screen->availableGeometry(), screen->devicePixelRatio()};
}

}  // namespace

QtWindowControl::QtWindowControl(QWidget& window, QObject* parent) : QObject(parent), window_(&window) {
  // The filter feeds changes_; the destructor removes it if the widget still exists.
  window.installEventFilter(this);
}

QtWindowControl::~QtWindowControl() {
  if (window_) window_->removeEventFilter(this);
}

QCoro::Task<> QtWindowControl::waitUntilReadyToShow() {
  // A toolkit window can be shown at any time; its native window is made when it is first shown.
  co_return;
}

void QtWindowControl::setTitleBarStyle(TitleBarStyle style, bool windowButtonsVisible) {
  Q_UNUSED(windowButtonsVisible)  // the title bar draws its own buttons in a frameless window
  titleBarStyle_ = style;
  if (!window_) return;
  const bool shown = window_->isVisible();
  window_->setWindowFlag(Qt::FramelessWindowHint, style == TitleBarStyle::hidden);
  // Changing the flags hides a shown window.
  if (shown) window_->show();
}

void QtWindowControl::show() {
  if (window_) window_->show();
}

void QtWindowControl::focus() {
  if (!window_) return;
  window_->raise();
  window_->activateWindow();
}

void QtWindowControl::minimize() {
  // Only the minimized bit is added. Example: a maximized window that is minimized and then
  // restored comes back maximized, because restore clears that bit alone.
  if (window_) window_->setWindowState(window_->windowState() | Qt::WindowMinimized);
}

void QtWindowControl::restore() {
  if (window_) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
}

void QtWindowControl::maximize() {
  if (window_) window_->setWindowState(window_->windowState() | Qt::WindowMaximized);
}

void QtWindowControl::unmaximize() {
  if (window_) window_->setWindowState(window_->windowState() & ~Qt::WindowMaximized);
}

void QtWindowControl::close() {
  if (window_) window_->close();
}

void QtWindowControl::setFullScreen(bool fullScreen) {
  if (!window_) return;
  const Qt::WindowStates state = window_->windowState();
  window_->setWindowState(fullScreen ? state | Qt::WindowFullScreen : state & ~Qt::WindowFullScreen);
}

bool QtWindowControl::isFullScreen() const {
  return window_ && window_->isFullScreen();
}
bool QtWindowControl::isMaximized() const {
  return window_ && window_->isMaximized();
}
bool QtWindowControl::isMinimized() const {
  return window_ && window_->isMinimized();
}
bool QtWindowControl::isFocused() const {
  return window_ && window_->isActiveWindow();
}
bool QtWindowControl::isShown() const {
  return window_ && window_->isVisible();
}

QCoro::Task<bool> QtWindowControl::isVisible() {
  // Unlike isShown, a minimized window counts as not visible here.
  const bool visible = window_ && window_->isVisible() && !window_->isMinimized();
  co_return visible;
}

QString QtWindowControl::title() const {
  return window_ ? window_->windowTitle() : QString();
}

void QtWindowControl::setTitle(const QString& title) {
  if (window_) window_->setWindowTitle(title);
}

QSize QtWindowControl::size() const {
  return window_ ? window_->size() : QSize();
}

void QtWindowControl::setSize(QSize size) {
  if (window_) window_->resize(size);
}

QSize QtWindowControl::minimumSize() const {
  return window_ ? window_->minimumSize() : QSize();
}

void QtWindowControl::setMinimumSize(QSize size) {
  if (window_) window_->setMinimumSize(size);
}

QPoint QtWindowControl::position() const {
  return window_ ? window_->pos() : QPoint();
}

void QtWindowControl::setPosition(QPoint position) {
  if (window_) window_->move(position);
}

void QtWindowControl::setBackgroundColor(const QColor& color) {
  background_ = color;
  if (!window_) return;
  // Translucency is on for any alpha below 255 and off for an opaque colour.
  window_->setAttribute(Qt::WA_TranslucentBackground, color.alpha() < 255);
  QPalette palette = window_->palette();
  palette.setColor(QPalette::Window, color);
  window_->setPalette(palette);
}

bool QtWindowControl::startDragging() {
  QWindow* handle = window_ ? window_->windowHandle() : nullptr;
  // False when there is no widget, no native window yet, or the system refuses the move.
  return handle && handle->startSystemMove();
}

QList<DisplayInfo> QtWindowControl::displays() const {
  QList<DisplayInfo> out;
  // One entry per screen, in the order QGuiApplication lists them.
  for (const QScreen* screen : QGuiApplication::screens()) out << displayOf(screen);
  return out;
}

DisplayInfo QtWindowControl::primaryDisplay() const {
  return displayOf(QGuiApplication::primaryScreen());
}

QPoint QtWindowControl::cursorScreenPoint() const {
  return QCursor::pos();
}

bool QtWindowControl::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_) {
    switch (event->type()) {
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::WindowStateChange:
      case QEvent::WindowActivate:
      case QEvent::WindowDeactivate:
      case QEvent::ActivationChange:
        // The value 0 carries nothing; listeners read the window's state again.
        changes_.publish(0);
        break;
      default:
        break;
    }
  }
  // The base result is returned, so the filter never consumes an event.
  return QObject::eventFilter(watched, event);
}

}  // namespace movaro
