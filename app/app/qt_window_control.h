/*
 * Declares the WindowControl over a toolkit widget. Queries answer straight from the widget, the
 * title bar style and background colour are remembered as last set, and changes() adapts the int
 * broadcast fed by the event filter into listeners that take no arguments.
 */
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "app/window_control.h"
#include "core/async/sync_broadcast.h"

namespace movaro {

// WindowControl over a toolkit window, its screens and the pointer.
class QtWindowControl final : public QObject, public WindowControl {
  Q_OBJECT

 public:
  explicit QtWindowControl(QWidget& window, QObject* parent = nullptr);
  ~QtWindowControl() override;

  QCoro::Task<> waitUntilReadyToShow() override;
  void setTitleBarStyle(TitleBarStyle style, bool windowButtonsVisible) override;
  TitleBarStyle titleBarStyle() const override { return titleBarStyle_; }

  void show() override;
  void focus() override;
  void minimize() override;
  void restore() override;
  void maximize() override;
  void unmaximize() override;
  void close() override;
  void setFullScreen(bool fullScreen) override;

  bool isFullScreen() const override;
  bool isMaximized() const override;
  bool isMinimized() const override;
  bool isFocused() const override;
  bool isShown() const override;
  QCoro::Task<bool> isVisible() override;

  QString title() const override;
  void setTitle(const QString& title) override;
  QSize size() const override;
  void setSize(QSize size) override;
  QSize minimumSize() const override;
  void setMinimumSize(QSize size) override;
  QPoint position() const override;
  void setPosition(QPoint position) override;
  QColor backgroundColor() const override { return background_; }
  void setBackgroundColor(const QColor& color) override;

  bool startDragging() override;

  QList<DisplayInfo> displays() const override;
  DisplayInfo primaryDisplay() const override;
  QPoint cursorScreenPoint() const override;

  Registration changes(std::function<void()> listener) override {
    // The broadcast's value is dropped; the listener is simply called.
    return changes_.listen([listener = std::move(listener)](const int&) { listener(); });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // A QPointer, so each command goes silent once the widget is destroyed.
  QPointer<QWidget> window_;
  TitleBarStyle titleBarStyle_ = TitleBarStyle::normal;
  // Kept even when there is no widget, for backgroundColor.
  QColor background_;
  SyncBroadcast<int> changes_;
};

}  // namespace movaro
