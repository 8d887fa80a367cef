/*
 * Implements the scripted window. Each command appends a text form of itself to calls_ and updates
 * the fields the getters read. The commands that change shown, focused, minimized, maximized or
 * full-screen also call changed(), so listeners registered through changes() read the state again.
 * setFocused and setShown model the user or the system and record nothing. Visibility and
 * ready-to-show queries can be held: their completers are queued and later answered together.
 */
#include "fake_window_control.h"

#include <stdexcept>

namespace movaro::test {

// The visible area starts 25 pixels lower than the screen and is 25 shorter (900 - 25 = 875),
// leaving room for the menu bar.
DisplayInfo FakeWindowControl::primary() {
  return DisplayInfo{QStringLiteral("1"), QStringLiteral("Built-in"), QRect(0, 0, 1440, 900),
                     QRect(0, 25, 1440, 875), 2};
}

// It sits at x = 1440, flush with the primary's right edge, and its visible area loses 40 pixels
// at the bottom (1080 - 1040).
DisplayInfo FakeWindowControl::secondary() {
  return DisplayInfo{QStringLiteral("2"), QStringLiteral("External"), QRect(1440, 0, 1920, 1080),
                     QRect(1440, 0, 1920, 1040), 1};
}

// Matches by prefix, so "set" counts setTitle, setSize and every other setter alike.
int FakeWindowControl::callCount(const QString& prefix) const {
  int n = 0;
  for (const QString& call : calls_) n += call.startsWith(prefix) ? 1 : 0;
  return n;
}

void FakeWindowControl::setFocused(bool focused) {
  focused_ = focused;
  changed();
}

void FakeWindowControl::setShown(bool shown) {
  shown_ = shown;
  // Hiding also drops focus, so a hidden window is never focused. Showing again does not bring the
  // focus back.
  if (!shown) focused_ = false;
  changed();
}

void FakeWindowControl::answerVisibility() {
  // The list is emptied before any completer fires, so a continuation that queries again lands in
  // a fresh list instead of the one being walked. All waiters get one answer, taken from the state
  // now rather than when they asked.
  auto waiting = std::exchange(visibility_, {});
  const bool visible = shown_ && !minimized_;
  for (auto& completer : waiting) completer.complete(visible);
}

void FakeWindowControl::setReadyToShow() {
  // ready_ is set first, so a resumed waiter that calls waitUntilReadyToShow again returns at
  // once.
  ready_ = true;
  auto waiting = std::exchange(readyWaiters_, {});
  for (auto& completer : waiting) completer.complete();
}

QCoro::Task<> FakeWindowControl::waitUntilReadyToShow() {
  // Every wait is recorded, even when ready_ already lets it return at once.
  calls_ << QStringLiteral("waitUntilReadyToShow()");
  if (ready_) co_return;
  readyWaiters_.emplace_back();
  const SharedFuture<void> ready = readyWaiters_.back().future();
  co_await ready;
}

void FakeWindowControl::setTitleBarStyle(TitleBarStyle style, bool windowButtonsVisible) {
  calls_ << QStringLiteral("setTitleBarStyle(%1,%2)")
                .arg(style == TitleBarStyle::hidden ? QStringLiteral("hidden") : QStringLiteral("normal"),
                     windowButtonsVisible ? QStringLiteral("buttons") : QStringLiteral("no buttons"));
  // Only the style is stored. The buttons flag shows up only in the recorded text, and no change
  // is announced.
  titleBarStyle_ = style;
}

void FakeWindowControl::show() {
  calls_ << QStringLiteral("show()");
  shown_ = true;
  changed();
}

void FakeWindowControl::focus() {
  calls_ << QStringLiteral("focus()");
  // Focusing a hidden window is recorded but changes nothing and announces nothing.
  if (!shown_) return;
  focused_ = true;
  changed();
}

void FakeWindowControl::minimize() {
  calls_ << QStringLiteral("minimize()");
  // Minimizing clears focus. restore() does not give it back.
  minimized_ = true;
  focused_ = false;
  changed();
}

void FakeWindowControl::restore() {
  calls_ << QStringLiteral("restore()");
  minimized_ = false;
  changed();
}

void FakeWindowControl::maximize() {
  calls_ << QStringLiteral("maximize()");
  maximized_ = true;
  changed();
}

void FakeWindowControl::unmaximize() {
  calls_ << QStringLiteral("unmaximize()");
  maximized_ = false;
  changed();
}

void FakeWindowControl::close() {
  calls_ << QStringLiteral("close()");
  shown_ = false;
  focused_ = false;
  changed();
}

void FakeWindowControl::setFullScreen(bool fullScreen) {
  calls_ << QStringLiteral("setFullScreen(%1)")
                .arg(fullScreen ? QStringLiteral("true") : QStringLiteral("false"));
  fullScreen_ = fullScreen;
  changed();
}

QCoro::Task<bool> FakeWindowControl::isVisible() {
  calls_ << QStringLiteral("isVisible()");
  // The throw happens after recording, inside the coroutine, so the error reaches whoever awaits
  // the task. Visible means shown and not minimized, whether or not the window is maximized or
  // full-screen.
  if (failVisibility_) throw std::runtime_error("visibility query failed");
  if (!holdVisibility_) co_return shown_ && !minimized_;
  visibility_.emplace_back();
  const SharedFuture<bool> answer = visibility_.back().future();
  const bool visible = co_await answer;
  co_return visible;
}

void FakeWindowControl::setTitle(const QString& title) {
  // The title, size, minimum size, position and colour setters never call changed(), so listeners
  // are not told about them.
  calls_ << QStringLiteral("setTitle(%1)").arg(title);
  title_ = title;
}

void FakeWindowControl::setSize(QSize size) {
  calls_ << QStringLiteral("setSize(%1,%2)").arg(size.width()).arg(size.height());
  size_ = size;
}

void FakeWindowControl::setMinimumSize(QSize size) {
  calls_ << QStringLiteral("setMinimumSize(%1,%2)").arg(size.width()).arg(size.height());
  minimumSize_ = size;
}

void FakeWindowControl::setPosition(QPoint position) {
  calls_ << QStringLiteral("setPosition(%1,%2)").arg(position.x()).arg(position.y());
  position_ = position;
}

void FakeWindowControl::setBackgroundColor(const QColor& color) {
  calls_ << QStringLiteral("setBackgroundColor(%1)").arg(color.name(QColor::HexArgb));
  background_ = color;
}

bool FakeWindowControl::startDragging() {
  calls_ << QStringLiteral("startDragging()");
  // Returns the scripted answer and moves nothing.
  return systemDrag_;
}

Registration FakeWindowControl::changes(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const int&) { listener(); });
}

void FakeWindowControl::changed() {
  changes_.publish(0);
}

}  // namespace movaro::test
