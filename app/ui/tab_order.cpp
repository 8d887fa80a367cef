/*
 * Builds the Tab chain from a depth-first walk. The widgets a layout places come in layout order,
 * then any remaining children in creation order. The seen set keeps a widget reached through both
 * its parent's layout and its parent's child list from being listed twice. Windows are skipped
 * along with everything below them. Consecutive widgets in the resulting list are then linked with
 * setTabOrder.
 */
#include "ui/tab_order.h"

#include <QAbstractSpinBox>
#include <QLayout>
#include <QLineEdit>
#include <QList>
#include <QPlainTextEdit>
#include <QSet>
#include <QTextEdit>
#include <QWidget>

namespace movaro {

namespace {

struct Walk {
  QList<QWidget*> order;
  QSet<const QWidget*> seen;

  void widget(QWidget* w) {
    if (w->isWindow() || seen.contains(w)) return;
    seen.insert(w);
    // A widget that hands its focus on is reached through the one it hands it to.
    if ((w->focusPolicy() & Qt::TabFocus) && !w->focusProxy()) order.append(w);
    if (QLayout* own = w->layout()) layout(own);
    // Children that no layout places keep the order they were made in.
    for (QObject* child : w->children()) {
      if (child->isWidgetType()) widget(static_cast<QWidget*>(child));
    }
  }

  void layout(QLayout* l) {
    for (int i = 0; i < l->count(); ++i) {
      QLayoutItem* item = l->itemAt(i);
      if (QWidget* w = item->widget()) {
        widget(w);
      } else if (QLayout* inner = item->layout()) {
        layout(inner);
      }
    }
  }
};

}  // namespace

void followLayoutOrder(QWidget* root) {
  Walk walk;
  // Marking the root as seen keeps it out of the chain while its layout and children are still
  // walked.
  walk.seen.insert(root);
  if (QLayout* own = root->layout()) walk.layout(own);
  for (QObject* child : root->children()) {
    if (child->isWidgetType()) walk.widget(static_cast<QWidget*>(child));
  }
  // Fewer than two widgets links nothing. For an order [a, b, c] this calls setTabOrder(a, b) and
  // then setTabOrder(b, c).
  for (qsizetype i = 1; i < walk.order.size(); ++i) QWidget::setTabOrder(walk.order[i - 1], walk.order[i]);
}

bool takesTyping(const QWidget* w) {
  if (auto* line = qobject_cast<const QLineEdit*>(w)) return !line->isReadOnly();
  if (auto* plain = qobject_cast<const QPlainTextEdit*>(w)) return !plain->isReadOnly();
  if (auto* rich = qobject_cast<const QTextEdit*>(w)) return !rich->isReadOnly();
  // A spin box counts whatever its read-only state; any other widget type returns false.
  return qobject_cast<const QAbstractSpinBox*>(w) != nullptr;
}

}  // namespace movaro
