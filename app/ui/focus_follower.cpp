#include "ui/focus_follower.h"

#include <QApplication>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>

#include "ui/focus_ring.h"

namespace movaro {

namespace {

// The part of `focus` the keyboard is on: its micro focus where it gives one of its own (a row
// of a list), else the whole control.
QRect focusedPart(QWidget* focus) {
  const QRect part = focus->inputMethodQuery(Qt::ImCursorRectangle).toRect();
  const QRect plain = focus->QWidget::inputMethodQuery(Qt::ImCursorRectangle).toRect();
  return part.isValid() && part != plain ? part : focus->rect();
}

}  // namespace

FocusFollower::FocusFollower(QScrollArea* scroll) : QObject(scroll), scroll_(scroll), content_(scroll->widget()) {
  focus_ring::ensureWatching();
  if (content_) content_->installEventFilter(this);
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (!now || !content_ || !content_->isAncestorOf(now)) return;
    follow_ = true;
    reveal();
    // The scroll area's own Tab handling scrolls to the whole control after the focus moved.
    revealSoon();
  });
  connect(scroll_->verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this] { follow_ = false; });
}

void FocusFollower::focusedPartMoved(QWidget* control) {
  for (QWidget* w = control ? control->parentWidget() : nullptr; w; w = w->parentWidget()) {
    if (!qobject_cast<QScrollArea*>(w)) continue;
    for (QObject* child : w->children()) {
      if (auto* follower = dynamic_cast<FocusFollower*>(child)) {
        follower->follow_ = true;
        follower->reveal();
      }
    }
  }
}

QWidget* FocusFollower::focusInside() const {
  QWidget* focus = QApplication::focusWidget();
  return focus && content_ && content_->isAncestorOf(focus) ? focus : nullptr;
}

void FocusFollower::reveal() {
  QWidget* focus = focusInside();
  if (!follow_ || !focus || !scroll_->isVisible() || !focus_ring::shows(focus)) return;
  const QRect part = focusedPart(focus);
  const QPoint centre = focus->mapTo(content_, part.center());
  scroll_->ensureVisible(centre.x(), centre.y(), part.width() / 2 + 16, part.height() / 2 + 16);
}

void FocusFollower::revealSoon() {
  if (!follow_ || queued_) return;
  queued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        queued_ = false;
        reveal();
      },
      Qt::QueuedConnection);
}

bool FocusFollower::eventFilter(QObject* watched, QEvent* event) {
  if (watched == content_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)) revealSoon();
  return false;
}

}  // namespace movaro
