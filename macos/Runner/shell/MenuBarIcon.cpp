#include "MenuBarIcon.h"

#include <QPainter>
#include <QPixmap>

#include "ui/movaro_mark_geometry.h"

namespace movaro::runner {

QPixmap dimmedTemplate(const QPixmap& pixmap) {
  QPixmap dimmed(pixmap.size());
  dimmed.fill(Qt::transparent);
  QPainter painter(&dimmed);
  painter.setOpacity(0.35);
  painter.drawPixmap(0, 0, pixmap);
  painter.end();
  return dimmed;
}

QIcon menuBarIcon() {
  QIcon icon;
  for (const int edge : {18, 36}) {
    QPixmap pixmap(edge, edge);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // A template image is black with alpha: the menu bar colours it for light and dark.
    painter.fillPath(movaroMarkPath(QRectF(0, 0, edge, edge)), Qt::black);
    painter.end();
    icon.addPixmap(pixmap);
    icon.addPixmap(dimmedTemplate(pixmap), QIcon::Disabled);
  }
  icon.setIsMask(true);
  return icon;
}

}  // namespace movaro::runner
