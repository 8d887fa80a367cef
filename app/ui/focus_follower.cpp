#include "ui/focus_follower.h"

#include <algorithm>
#include <cstdlib>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>

#include "ui/focus_ring.h"
#include "ui/list_keys.h"

namespace movaro {

namespace {

// Room kept between the control the keyboard is on and the view's edge.
constexpr int kMargin = 16;

// The part of `focus` the keyboard is on: its micro focus where it gives one of its own (a row
// of a list), else the whole control.
QRect focusedPart(QWidget* focus) {
  const QRect part = focus->inputMethodQuery(Qt::ImCursorRectangle).toRect();
  const QRect plain = focus->QWidget::inputMethodQuery(Qt::ImCursorRectangle).toRect();
  return part.isValid() && part != plain ? part : focus->rect();
}

bool isNavigationKey(int key) {
  return key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp || key == Qt::Key_PageDown ||
         key == Qt::Key_Home || key == Qt::Key_End;
}

bool towardsStart(int key) { return key == Qt::Key_Up || key == Qt::Key_PageUp || key == Qt::Key_Home; }

// Texts move their caret with these keys, or have nothing to do with them at their ends: the
// keyboard stays where the user types or reads.
bool isText(const QWidget* w) {
  return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
         qobject_cast<const QTextEdit*>(w) || qobject_cast<const QPlainTextEdit*>(w);
}

struct Placed {
  QWidget* widget;
  QRect place;  // in the content
};

QRect placeIn(const QWidget* content, const QWidget* w) { return {w->mapTo(content, QPoint(0, 0)), w->size()}; }

// The controls Tab stops at inside `content`, with their places; none of `except`'s own.
QList<Placed> controlsIn(const QWidget* content, const QWidget* except) {
  QList<Placed> out;
  for (QWidget* w : content->findChildren<QWidget*>()) {
    if (!(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled() || !w->isVisible() || w->size().isEmpty()) continue;
    if (except && (w == except || w->isAncestorOf(except) || except->isAncestorOf(w))) continue;
    out.append({w, placeIn(content, w)});
  }
  return out;
}

int centreDistance(const QRect& a, const QRect& b) { return std::abs(a.center().x() - b.center().x()); }

}  // namespace

FocusFollower::FocusFollower(QScrollArea* scroll) : QObject(scroll), scroll_(scroll), content_(scroll->widget()) {
  focus_ring::ensureWatching();
  if (content_) content_->installEventFilter(this);
  // Keys that no control inside took would scroll the view.
  scroll_->installEventFilter(this);
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    watchKeys(now);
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
  const QRect at = part.translated(focus->mapTo(content_, QPoint(0, 0)));
  const int view = scroll_->viewport()->height();
  QScrollBar* bar = scroll_->verticalScrollBar();
  // Nothing to reach above (or below) it: the view shows the content's start (or end) with it.
  const QList<Placed> others = controlsIn(content_, focus);
  const bool first = at.top() == focus->mapTo(content_, QPoint(0, 0)).y() &&
                     std::none_of(others.begin(), others.end(), [&](const Placed& o) { return o.place.top() < at.top(); });
  const bool last = at.bottom() == placeIn(content_, focus).bottom() &&
                    std::none_of(others.begin(), others.end(),
                                 [&](const Placed& o) { return o.place.bottom() > at.bottom(); });
  if (first && at.bottom() + kMargin <= view) {
    bar->setValue(bar->minimum());
    return;
  }
  if (last && !first && content_->height() - at.top() + kMargin <= view) {
    bar->setValue(bar->maximum());
    return;
  }
  const QPoint centre = at.center();
  scroll_->ensureVisible(centre.x(), centre.y(), part.width() / 2 + kMargin, part.height() / 2 + kMargin);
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

void FocusFollower::watchKeys(QWidget* focus) {
  if (watched_) watched_->removeEventFilter(this);
  watched_ = nullptr;
  auto* button = qobject_cast<QAbstractButton*>(focus);
  // Buttons of an exclusive set move among themselves; a list's rows go by the list's keys.
  if (!button || !content_ || !content_->isAncestorOf(button) || button->autoExclusive() || button->group() ||
      ListKeys::governs(button))
    return;
  watched_ = button;
  watched_->installEventFilter(this);
}

QWidget* FocusFollower::controlAfterKey(const QWidget* content, QWidget* from, int key, int page) {
  const QRect f = placeIn(content, from);
  const QList<Placed> all = controlsIn(content, from);
  const auto readingOrder = [](const Placed& a, const Placed& b) {
    return a.place.top() != b.place.top() ? a.place.top() < b.place.top() : a.place.left() < b.place.left();
  };
  if (key == Qt::Key_Home || key == Qt::Key_End) {
    QList<Placed> ordered = all;
    ordered.append({from, f});
    std::stable_sort(ordered.begin(), ordered.end(), readingOrder);
    return key == Qt::Key_Home ? ordered.front().widget : ordered.back().widget;
  }
  const bool up = towardsStart(key);
  // The controls that start below the middle of this one (or end above it).
  QList<Placed> way;
  for (const Placed& c : all) {
    if (up ? c.place.bottom() <= f.center().y() && c.place.center().y() < f.center().y()
           : c.place.top() >= f.center().y() && c.place.center().y() > f.center().y())
      way.append(c);
  }
  if (way.isEmpty()) return from;
  // The nearest line of controls that way, and in it the one most in line with this one.
  const auto nearer = [up](const Placed& a, const Placed& b) {
    return up ? a.place.bottom() > b.place.bottom() : a.place.top() < b.place.top();
  };
  const Placed nearest = *std::min_element(way.begin(), way.end(), nearer);
  const Placed* next = nullptr;
  for (const Placed& c : way) {
    const bool sameLine = up ? c.place.bottom() >= nearest.place.bottom() - nearest.place.height() / 2
                             : c.place.top() <= nearest.place.top() + nearest.place.height() / 2;
    if (sameLine && (!next || centreDistance(c.place, f) < centreDistance(next->place, f))) next = &c;
  }
  if (key == Qt::Key_Up || key == Qt::Key_Down) return next->widget;
  // A page: the farthest control that a view starting at this one still shows whole; at least
  // the next.
  QWidget* to = next->widget;
  int reach = up ? next->place.top() : next->place.bottom();
  for (const Placed& c : way) {
    const bool fits = up ? c.place.top() > f.bottom() - page : c.place.bottom() < f.top() + page;
    const bool farther = up ? c.place.top() < reach : c.place.bottom() > reach;
    if (fits && farther) {
      to = c.widget;
      reach = up ? c.place.top() : c.place.bottom();
    }
  }
  return to;
}

bool FocusFollower::navigate(QWidget* focus, int key) {
  if (!content_ || !focus || !content_->isAncestorOf(focus)) return false;
  if (isText(focus)) return true;
  const int page = scroll_->viewport()->height();
  QWidget* to = controlAfterKey(content_, focus, key, page);
  follow_ = true;
  if (to != focus) {
    to->setFocus(towardsStart(key) ? Qt::BacktabFocusReason : Qt::TabFocusReason);
    return true;
  }
  if (key == Qt::Key_Up || key == Qt::Key_Down) return true;
  // Nothing further that way: the view goes on towards the content's edge while the control
  // stays whole in it.
  QScrollBar* bar = scroll_->verticalScrollBar();
  const QRect at = placeIn(content_, focus);
  const int view = scroll_->viewport()->height();
  const int step = key == Qt::Key_PageUp || key == Qt::Key_PageDown ? bar->pageStep() : bar->maximum();
  if (towardsStart(key)) {
    const int lowest = std::max(bar->minimum(), at.bottom() + 1 + kMargin - view);
    if (bar->value() > lowest) bar->setValue(std::max(lowest, bar->value() - step));
  } else {
    const int highest = std::min(bar->maximum(), at.top() - kMargin);
    if (bar->value() < highest) bar->setValue(std::min(highest, bar->value() + step));
  }
  return true;
}

bool FocusFollower::eventFilter(QObject* watched, QEvent* event) {
  if (watched == content_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)) revealSoon();
  if (event->type() != QEvent::KeyPress || (watched != scroll_ && watched != watched_)) return false;
  const auto* press = static_cast<QKeyEvent*>(event);
  if ((press->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || !isNavigationKey(press->key())) return false;
  // A key that reached the scroll area is one no control inside wanted: it never moves the view
  // alone.
  return navigate(QApplication::focusWidget(), press->key()) || watched == scroll_;
}

}  // namespace movaro
