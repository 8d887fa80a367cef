#pragma once

#include <algorithm>

#include <QPainterPath>
#include <QRectF>

namespace movaro {

// The brand mark: a ring with a round notch at its upper right and a dot in the notch, drawn
// in a design box of 94 x 91 units, scaled uniformly into `canvas` less a margin of a twelfth
// of its shorter side and centred. Shared by the widget and the program that draws the logo.
inline QPainterPath movaroMarkPath(const QRectF& canvas) {
  const QRectF design(19.5, 14.5, 94, 91);
  const double margin = std::min(canvas.width(), canvas.height()) / 12.0;
  const QRectF box = canvas.adjusted(margin, margin, -margin, -margin);
  const double scale = std::min(box.width() / design.width(), box.height() / design.height());
  const QPointF origin(box.center().x() - design.width() * scale / 2, box.center().y() - design.height() * scale / 2);
  const auto disc = [&](double cx, double cy, double r) {
    QPainterPath p;
    p.addEllipse(QPointF(origin.x() + (cx - design.left()) * scale, origin.y() + (cy - design.top()) * scale),
                 r * scale, r * scale);
    return p;
  };
  QPainterPath ring = disc(65, 60, 45.5).subtracted(disc(65, 60, 33.67));
  ring = ring.subtracted(disc(105.5, 31, 12.3));
  return ring.united(disc(105.5, 31, 8));
}

}  // namespace movaro
