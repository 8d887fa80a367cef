/*
 * Builds the shared text styles, the plus icon and the divider. Each style resolver captures only
 * the size and reads its colour from the widget it is asked about, so the colour follows whatever
 * palette that widget sees when it resolves.
 */
#include "ui/page_parts.h"

#include <QPainter>
#include <QPixmap>

#include "theme/movaro_colors.h"

namespace movaro {

MovaroTextStyle styleOf(double size, std::optional<int> weight, std::optional<QColor> color) {
  MovaroTextStyle style;
  style.fontSize = size;
  style.weight = weight;
  style.color = color;
  return style;
}

MovaroText::StyleResolver muted(double size) {
  return [size](const QWidget* w) { return styleOf(size, std::nullopt, MovaroColors::of(w).textMuted); };
}

MovaroText::StyleResolver danger(double size) {
  return [size](const QWidget* w) { return styleOf(size, 500, MovaroColors::of(w).danger); };
}

QIcon plusIcon() {
  QPixmap pixmap(QSize(36, 36));
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Qt::black, 3.5, Qt::SolidLine, Qt::RoundCap));
  // The arms run from 6 to 30 on a 36 px canvas, so the cross is centred at 18 with 6 px clear on
  // every side.
  painter.drawLine(QPointF(18, 6), QPointF(18, 30));
  painter.drawLine(QPointF(6, 18), QPointF(30, 18));
  return QIcon(pixmap);
}

MovaroDivider::MovaroDivider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

void MovaroDivider::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), MovaroColors::of(this).border);
}

}  // namespace movaro
