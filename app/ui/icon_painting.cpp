/*
 * Draws icons and simple glyphs in one flat colour with a QPainter. An icon's shape is filled with
 * the colour, and the close and chevron marks are stroked as lines scaled to their rect.
 */
#include "ui/icon_painting.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace movaro {

void paintTintedIcon(QPainter& painter, const QIcon& icon, const QRectF& rect, const QColor& color) {
  if (icon.isNull()) return;
  // The pixmap is asked for at the target's pixel ratio so it stays sharp on high-density screens;
  // a painter with no device uses 1.
  const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  // Rounded up, so a fractional rect gets no pixel less than it covers.
  const QSize size(static_cast<int>(std::ceil(rect.width())), static_cast<int>(std::ceil(rect.height())));
  QPixmap glyph = icon.pixmap(size, dpr);
  if (glyph.isNull()) return;
  QPainter tint(&glyph);
  // SourceIn keeps the glyph's alpha and replaces its colour, so every pixel that is opaque or
  // partly opaque takes `color`.
  tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
  // The fill rect is in logical units: the pixmap's size in device pixels divided by its ratio.
  tint.fillRect(QRectF(QPointF(0, 0), QSizeF(glyph.size()) / glyph.devicePixelRatioF()), color);
  tint.end();
  painter.drawPixmap(rect, glyph, QRectF(glyph.rect()));
}

void paintCloseGlyph(QPainter& painter, const QRectF& rect, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // On a 20 px rect the lines start 4.4 px in from each side and are 2 px thick; the stroke is
  // never thinner than 1.5.
  const double inset = rect.width() * 0.22;
  const QRectF r = rect.adjusted(inset, inset, -inset, -inset);
  painter.setPen(QPen(color, std::max(1.5, rect.width() / 10), Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(r.topLeft(), r.bottomRight());
  painter.drawLine(r.topRight(), r.bottomLeft());
  painter.restore();
}

void paintChevronRightGlyph(QPainter& painter, const QRectF& rect, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  const double w = rect.width();
  // The width places all three points, also vertically, so the chevron keeps its shape only in a
  // square rect.
  path.moveTo(rect.left() + w * 0.36, rect.top() + w * 0.18);
  path.lineTo(rect.left() + w * 0.68, rect.center().y());
  path.lineTo(rect.left() + w * 0.36, rect.bottom() - w * 0.18);
  painter.setPen(QPen(color, std::max(1.5, w / 8), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(path);
  painter.restore();
}

}  // namespace movaro
