/*
 * Paints the brand mark path in one colour. The path is built once for the fixed box, and mouse
 * events pass through to whatever lies beneath.
 */
#include "ui/movaro_mark.h"

#include <QPainter>

#include "ui/movaro_mark_geometry.h"

namespace movaro {

MovaroMark::MovaroMark(QColor color, QWidget* parent)
    : QWidget(parent), color_(std::move(color)), path_(movaroMarkPath(QRectF(QPointF(0, 0), QSizeF(kBox)))) {
  setFixedSize(kBox);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MovaroMark::setColor(const QColor& color) {
  // An equal colour skips the repaint.
  if (color == color_) return;
  color_ = color;
  update();
}

void MovaroMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(path_, color_);
}

}  // namespace movaro
