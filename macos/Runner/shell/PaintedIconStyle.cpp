/*
 * Replaces only the two tool-bar extension icons with chevrons painted in code and passes every
 * other standard icon to the base style. standardIcon picks the arrow direction from the icon kind
 * and the layout direction, and the colour from the palette's WindowText. It then adds 16 and 32
 * pixel pixmaps, which extensionArrows draws about their centre.
 */
#include "PaintedIconStyle.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyleOption>
#include <QWidget>

namespace movaro::runner {

namespace {

// Two chevrons pointing along the bar's overflow: right (left when right to left), or down.
QPixmap extensionArrows(int edge, Qt::ArrowType direction, const QColor& colour) {
  QPixmap pixmap(edge, edge);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Drawing about the centre lets one right-pointing shape serve every direction by rotation: 90
  // degrees points it down, 180 points it left.
  painter.translate(edge / 2.0, edge / 2.0);
  painter.rotate(direction == Qt::DownArrow ? 90 : direction == Qt::LeftArrow ? 180 : 0);
  // On a 16-unit grid with edge 16, a unit is one pixel. Each chevron starts at x -3.5 or 0.5 and
  // reaches its tip 3 units further right at y 0, so the pair spans -3.5 to 3.5 on both axes.
  const double unit = edge / 16.0;
  QPainterPath path;
  for (const double x : {-3.5, 0.5}) {
    path.moveTo(x * unit, -3.5 * unit);
    path.lineTo((x + 3) * unit, 0);
    path.lineTo(x * unit, 3.5 * unit);
  }
  painter.setPen(QPen(colour, 1.5 * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPath(path);
  return pixmap;
}

}  // namespace

QIcon PaintedIconStyle::standardIcon(StandardPixmap icon, const QStyleOption* option,
                                     const QWidget* widget) const {
  if (icon != SP_ToolBarHorizontalExtensionButton && icon != SP_ToolBarVerticalExtensionButton)
    return QProxyStyle::standardIcon(icon, option, widget);
  // The option's direction wins over the widget's, and the application's direction is used only
  // when neither is given.
  const Qt::LayoutDirection layout = option   ? option->direction
                                     : widget ? widget->layoutDirection()
                                              : QApplication::layoutDirection();
  // The vertical button always points down, whatever the layout direction.
  const Qt::ArrowType direction = icon == SP_ToolBarVerticalExtensionButton ? Qt::DownArrow
                                  : layout == Qt::RightToLeft               ? Qt::LeftArrow
                                                                            : Qt::RightArrow;
  const QPalette palette = option ? option->palette : widget ? widget->palette() : QApplication::palette();
  QIcon painted;
  for (const int edge : {16, 32})
    painted.addPixmap(extensionArrows(edge, direction, palette.color(QPalette::WindowText)));
  return painted;
}

}  // namespace movaro::runner
