/*
 * Places its widgets by hand rather than through a layout. sizeHint measures them as one row,
 * heightForWidth picks a row or a column for a given width, and place() applies that same choice
 * at the current width on resize, show or a layout request. Hidden items are skipped in each step.
 */
#include "ui/button_flow.h"

#include <algorithm>

#include <QEvent>

namespace movaro {

ButtonFlow::ButtonFlow(QList<QWidget*> items, int spacing, bool alignEnd, QWidget* parent)
    : QWidget(parent), items_(std::move(items)), spacing_(spacing), alignEnd_(alignEnd) {
  // As children, the items' geometry changes post layout requests to this widget, which event()
  // handles.
  for (QWidget* item : items_) item->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

QList<QWidget*> ButtonFlow::shown() const {
  QList<QWidget*> out;
  for (QWidget* item : items_) {
    if (!item->isHidden()) out.append(item);
  }
  return out;
}

int ButtonFlow::heightOf(const QWidget* item, int width) {
  return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
}

bool ButtonFlow::fitsInRow(int width) const {
  int needed = 0;
  const QList<QWidget*> items = shown();
  for (const QWidget* item : items) needed += item->sizeHint().width();
  // Spacing goes only between items, so three items with spacing 8 add 16.
  if (!items.isEmpty()) needed += spacing_ * static_cast<int>(items.size() - 1);
  return needed <= width;
}

QSize ButtonFlow::sizeHint() const {
  int width = 0;
  int height = 0;
  const QList<QWidget*> items = shown();
  for (const QWidget* item : items) {
    width += item->sizeHint().width();
    height = std::max(height, item->sizeHint().height());
  }
  if (!items.isEmpty()) width += spacing_ * static_cast<int>(items.size() - 1);
  return {width, height};
}

QSize ButtonFlow::minimumSizeHint() const {
  int width = 0;
  for (const QWidget* item : shown()) width = std::max(width, item->minimumSizeHint().width());
  return {width, heightForWidth(width)};
}

int ButtonFlow::heightForWidth(int width) const {
  const QList<QWidget*> items = shown();
  if (fitsInRow(width)) {
    int height = 0;
    for (const QWidget* item : items) height = std::max(height, heightOf(item, item->sizeHint().width()));
    return height;
  }
  int height = 0;
  // Stacked items are measured at their width hint, capped at the flow's width. For example, hints
  // 120 and 80 at width 100 are measured at 100 and 80.
  for (const QWidget* item : items) height += heightOf(item, std::min(width, item->sizeHint().width()));
  if (!items.isEmpty()) height += spacing_ * static_cast<int>(items.size() - 1);
  return height;
}

void ButtonFlow::place() {
  const QList<QWidget*> items = shown();
  const bool row = fitsInRow(width());
  // In an end-aligned row, the first item starts where the row ends flush right, e.g. width 300
  // with a hint of 220 starts at x 80.
  int x = row && alignEnd_ ? width() - sizeHint().width() : 0;
  int y = 0;
  for (QWidget* item : items) {
    const int w = std::min(width(), item->sizeHint().width());
    const int h = heightOf(item, w);
    if (row) {
      item->setGeometry(x, y, w, h);
      x += w + spacing_;
    } else {
      item->setGeometry(alignEnd_ ? width() - w : 0, y, w, h);
      y += h + spacing_;
    }
  }
}

void ButtonFlow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

bool ButtonFlow::event(QEvent* event) {
  // A label that changed its width hint may change the arrangement; labels set while hidden
  // tell nobody, so showing measures again.
  if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) {
    // Hints are re-read by the parent layout before the items are moved.
    updateGeometry();
    place();
  }
  return QWidget::event(event);
}

}  // namespace movaro
