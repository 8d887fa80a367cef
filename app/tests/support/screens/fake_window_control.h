#pragma once

#include <optional>

#include <QStringList>

#include "app/window_control.h"
#include "core/async/shared_future.h"
#include "core/async/sync_broadcast.h"

namespace movaro::test {

// A scripted window on two displays: the primary at (0, 0) 1440 x 900 with its menu bar
// taken from the visible area, and a second one to its right, 1920 x 1080. Commands change
// the state at once and are recorded as text ("show()", "setTitle(Movaro)", "setPosition(10,20)").
// It starts hidden, unfocused and 800 x 600 at (0, 0).
class FakeWindowControl final : public WindowControl {
 public:
  static DisplayInfo primary();
  static DisplayInfo secondary();

  // --- scripting ---
  const QStringList& calls() const { return calls_; }
  void clearCalls() { calls_.clear(); }
  int callCount(const QString& prefix) const;
  // The user or the system changes the window (no call is recorded).
  void setFocused(bool focused);
  void setShown(bool shown);
  void setCursor(QPoint point) { cursor_ = point; }
  // Whether the window system drags the window itself (startDragging's answer).
  void setSystemDrag(bool supported) { systemDrag_ = supported; }
  // The next visibility queries fail.
  void failVisibility(bool fail) { failVisibility_ = fail; }
  // Visibility queries stay open until answerVisibility().
  void holdVisibility(bool hold) { holdVisibility_ = hold; }
  int pendingVisibilityQueries() const { return static_cast<int>(visibility_.size()); }
  void answerVisibility();
  // waitUntilReadyToShow completes only after setReadyToShow().
  void holdReadyToShow() { ready_ = false; }
  void setReadyToShow();

  // --- WindowControl ---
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
  bool isFullScreen() const override { return fullScreen_; }
  bool isMaximized() const override { return maximized_; }
  bool isMinimized() const override { return minimized_; }
  bool isFocused() const override { return focused_; }
  bool isShown() const override { return shown_; }
  QCoro::Task<bool> isVisible() override;
  QString title() const override { return title_; }
  void setTitle(const QString& title) override;
  QSize size() const override { return size_; }
  void setSize(QSize size) override;
  QSize minimumSize() const override { return minimumSize_; }
  void setMinimumSize(QSize size) override;
  QPoint position() const override { return position_; }
  void setPosition(QPoint position) override;
  QColor backgroundColor() const override { return background_; }
  void setBackgroundColor(const QColor& color) override;
  bool startDragging() override;
  QList<DisplayInfo> displays() const override { return {primary(), secondary()}; }
  DisplayInfo primaryDisplay() const override { return primary(); }
  QPoint cursorScreenPoint() const override { return cursor_; }
  Registration changes(std::function<void()> listener) override;

 private:
  void changed();

  QStringList calls_;
  TitleBarStyle titleBarStyle_ = TitleBarStyle::normal;
  bool shown_ = false;
  bool focused_ = false;
  bool minimized_ = false;
  bool maximized_ = false;
  bool fullScreen_ = false;
  QString title_;
  QSize size_{800, 600};
  QSize minimumSize_;
  QPoint position_;
  QColor background_{Qt::white};
  QPoint cursor_{100, 100};
  bool systemDrag_ = false;
  bool failVisibility_ = false;
  bool holdVisibility_ = false;
  std::vector<Completer<bool>> visibility_;
  bool ready_ = true;
  std::vector<Completer<void>> readyWaiters_;
  SyncBroadcast<int> changes_;
};

}  // namespace movaro::test
