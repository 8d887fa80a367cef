#pragma once

// The geometry check of a window's widgets: nothing lies beyond the window's edges, nothing sticks
// out of its parent, and a text is never cut without its ellipsis. Shared by the fit test and the
// sandbox's ui-walk.
#include <QAbstractButton>
#include <QSize>
#include <QStringList>
#include <QWidget>

#include "ui/movaro_text.h"

namespace movaro::test {

// The narrowest window (short and tall) and a wide one.
inline const QList<QSize>& fitSizes() {
  static const QList<QSize> sizes = {{360, 440}, {360, 1000}, {1600, 1000}};
  return sizes;
}

inline QString describeWidget(const QWidget* widget) {
  QString name = QString::fromLatin1(widget->metaObject()->className());
  if (const auto* text = qobject_cast<const MovaroText*>(widget)) name += QStringLiteral(" \"") + text->text() + '"';
  if (const auto* button = qobject_cast<const QAbstractButton*>(widget); button && !button->text().isEmpty()) {
    name += QStringLiteral(" \"") + button->text() + '"';
  }
  return name;
}

// Visible widgets that reach beyond the window's left or right edge.
inline QStringList beyondTheWindow(QWidget* window) {
  QStringList out;
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    if (!widget->isVisible() || widget->width() <= 0) continue;
    const QPoint at = widget->mapTo(window, QPoint(0, 0));
    if (at.x() < 0 || at.x() + widget->width() > window->width()) {
      out << describeWidget(widget) + QStringLiteral(" at x %1 width %2").arg(at.x()).arg(widget->width());
    }
  }
  return out;
}

// Visible widgets that stick out of their parent, which cuts them off (the content of a scroll
// area scrolls instead).
inline QStringList cutByTheirParent(QWidget* window) {
  QStringList out;
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    QWidget* parent = widget->parentWidget();
    if (!widget->isVisible() || widget->isWindow() || !parent || widget->size().isEmpty()) continue;
    if (parent->objectName() == QStringLiteral("qt_scrollarea_viewport")) continue;
    if (!parent->rect().contains(widget->geometry())) {
      out << describeWidget(widget) +
                 QStringLiteral(" at %1,%2 %3x%4 in ")
                     .arg(widget->x())
                     .arg(widget->y())
                     .arg(widget->width())
                     .arg(widget->height()) +
                 describeWidget(parent) + QStringLiteral(" %1x%2").arg(parent->width()).arg(parent->height());
    }
  }
  return out;
}

// Visible texts without a line limit that are shorter than their wrapped text: cut off
// without an ellipsis.
inline QStringList cutTexts(QWidget* window) {
  QStringList out;
  for (MovaroText* text : window->findChildren<MovaroText*>()) {
    if (!text->isVisible() || text->maxLines() > 0 || text->text().isEmpty()) continue;
    if (text->height() + 1 < text->heightForWidth(text->width())) {
      out << describeWidget(text) + QStringLiteral(" %1 high, needs %2 at width %3")
                                        .arg(text->height())
                                        .arg(text->heightForWidth(text->width()))
                                        .arg(text->width());
    }
  }
  return out;
}

// All three, one finding a line; empty when the window fits.
inline QStringList misfits(QWidget* window) {
  QStringList out;
  for (const QString& line : beyondTheWindow(window)) out << QStringLiteral("beyond the window: ") + line;
  for (const QString& line : cutByTheirParent(window)) out << QStringLiteral("outside its parent: ") + line;
  for (const QString& line : cutTexts(window)) out << QStringLiteral("cut: ") + line;
  return out;
}

}  // namespace movaro::test
