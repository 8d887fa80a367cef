/*
 * Paints an 18 x 18 mark that ignores the mouse and never takes focus. The chevron comes from the
 * shared glyph painter and the check is a polyline drawn here. color() reads the palette on every
 * call, so a palette change shows on the next paint.
 */
#include "ui/small_glyph.h"

#include <QPainter>

#include "theme/movaro_colors.h"
#include "ui/icon_painting.h"

namespace movaro {

SmallGlyph::SmallGlyph(Shape shape, QWidget* parent) : QWidget(parent), shape_(shape) {
  setFixedSize(18, 18);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
}

QColor SmallGlyph::color() const {
  const MovaroColors colors = MovaroColors::of(this);
  return shape_ == Shape::check ? colors.accent : colors.textMuted;
}

void SmallGlyph::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (shape_ == Shape::chevron) {
    paintChevronRightGlyph(painter, QRectF(rect()), color());
    return;
  }
  painter.setPen(QPen(color(), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const QPointF points[] = {{3.5, 9.5}, {7.5, 13.5}, {14.5, 5}};
  painter.drawPolyline(points, 3);
}

}  // namespace movaro
