/*
 * Gives a list of controls keyboard movement between its rows. A ListKeys object, owned by the
 * list, follows the application's focus changes and filters events on whichever focused widget
 * lies inside the list, so it sees navigation keys before the row does. On such a key it gathers
 * the list's rows sorted by position, picks the target row and moves the focus there. The key is
 * consumed even when the focus stays where it is.
 */
#include "ui/list_keys.h"

#include <algorithm>

#include <QApplication>
#include <QKeyEvent>
#include <QScrollArea>
#include <QWidget>

namespace movaro {

namespace {

struct ListRow {
  QWidget* widget;
  QRect place;  // in the list
};

// Every descendant counts, not only direct children, when it is a Tab stop, enabled and visible.
// Rows sort by top and then by left, so two rows side by side go left to right.
QList<ListRow> listRowsOf(const QWidget* list) {
  QList<ListRow> rows;
  for (QWidget* w : list->findChildren<QWidget*>()) {
    if (!(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled() || !w->isVisible()) continue;
    rows.append({w, QRect(w->mapTo(list, QPoint(0, 0)), w->size())});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ListRow& a, const ListRow& b) {
    return a.place.top() != b.place.top() ? a.place.top() < b.place.top() : a.place.left() < b.place.left();
  });
  return rows;
}

// The row a key moves to from `at`.
qsizetype rowAfterKey(const QList<ListRow>& rows, qsizetype at, int key, int page) {
  const qsizetype last = rows.size() - 1;
  // `at` must be a valid index, so rows is never empty here.
  const QRect from = rows[at].place;
  switch (key) {
    case Qt::Key_Up:
      return std::max<qsizetype>(at - 1, 0);
    case Qt::Key_Down:
      return std::min(at + 1, last);
    case Qt::Key_Home:
      return 0;
    case Qt::Key_End:
      return last;
    case Qt::Key_PageDown: {
      // The last row still in view once the view starts at this one; at least the next.
      qsizetype to = at;
      while (to < last && rows[to + 1].place.bottom() < from.top() + page) ++to;
      // A next row taller than the page stops the loop at once; the focus still moves one row.
      return to == at ? std::min(at + 1, last) : to;
    }
    case Qt::Key_PageUp: {
      qsizetype to = at;
      while (to > 0 && rows[to - 1].place.top() > from.bottom() - page) --to;
      return to == at ? std::max<qsizetype>(at - 1, 0) : to;
    }
    default:
      return at;
  }
}

}  // namespace

ListKeys::ListKeys(QWidget* list) : QObject(list), list_(list) {
  // Follows every focus change in the application, so the filter sits on one widget at a time.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { watch(now); });
  watch(QApplication::focusWidget());
}

void ListKeys::install(QWidget* list) { new ListKeys(list); }

bool ListKeys::governs(const QWidget* widget) {
  for (const QWidget* w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
    for (QObject* child : w->children()) {
      // Looks for a ListKeys among the children of every ancestor, so any list around the widget
      // counts; the widget's own children are not checked.
      if (dynamic_cast<ListKeys*>(child)) return true;
    }
  }
  return false;
}

QList<QWidget*> ListKeys::rowsOf(const QWidget* list) {
  QList<QWidget*> out;
  for (const ListRow& row : listRowsOf(list)) out.append(row.widget);
  return out;
}

int ListKeys::pageHeightFor(const QWidget* widget) {
  for (const QWidget* w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
    // Only a scroll area whose content holds the widget counts; its viewport height is one page.
    if (const auto* scroll = qobject_cast<const QScrollArea*>(w); scroll && scroll->widget() &&
                                                                  scroll->widget()->isAncestorOf(widget))
      return scroll->viewport()->height();
  }
  // A null widget gives a page of 0.
  return widget ? widget->window()->height() : 0;
}

void ListKeys::watch(QWidget* focus) {
  // The filter is moved, never added twice. It leaves the old row before going on the new one, and
  // it stays off when the focus is outside the list.
  if (watched_) watched_->removeEventFilter(this);
  watched_ = focus && list_->isAncestorOf(focus) ? focus : nullptr;
  if (watched_) watched_->installEventFilter(this);
}

bool ListKeys::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress || watched != watched_) return false;
  const auto* press = static_cast<QKeyEvent*>(event);
  // Keypad keys count; any other modifier, such as Shift or Control, leaves the key to the row.
  if ((press->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
  const int key = press->key();
  if (key != Qt::Key_Up && key != Qt::Key_Down && key != Qt::Key_Home && key != Qt::Key_End &&
      key != Qt::Key_PageUp && key != Qt::Key_PageDown)
    return false;
  const QList<ListRow> rows = listRowsOf(list_);
  const auto at = std::find_if(rows.begin(), rows.end(), [&](const ListRow& row) { return row.widget == watched; });
  // A focused widget that the rows leave out (disabled, hidden or not a Tab stop) keeps its keys.
  if (at == rows.end()) return false;
  const qsizetype from = at - rows.begin();
  const qsizetype to = rowAfterKey(rows, from, key, pageHeightFor(list_));
  // The Tab or Backtab reason, chosen by direction, makes focus_ring treat the move as the
  // keyboard's, so the ring shows.
  if (to != from) rows[to].widget->setFocus(to > from ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  // Consumed even at either end, so a scroll area around never moves the view away from the focus.
  return true;
}

}  // namespace movaro
