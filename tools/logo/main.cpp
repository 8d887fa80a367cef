// Draws the brand logo from the mark's geometry: the white mark on a rounded square in the
// brand's blue. Usage: movaro_logo_gen OUTPUT.png [EDGE_PIXELS]
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

#include "ui/movaro_mark_geometry.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png [EDGE_PIXELS]\n", argv[0]);
    return 2;
  }
  QGuiApplication app(argc, argv);
  const int edge = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 512;
  if (edge < 64) {
    std::fprintf(stderr, "edge must be at least 64 pixels\n");
    return 2;
  }
  QImage image(edge, edge, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);

  const QRectF tile(0, 0, edge, edge);
  QPainterPath square;
  square.addRoundedRect(tile, edge * 0.225, edge * 0.225);
  QLinearGradient blue(tile.topLeft(), tile.bottomRight());
  blue.setColorAt(0, QColor::fromRgb(0x4C9BEA));
  blue.setColorAt(1, QColor::fromRgb(0x1F5FA8));
  painter.fillPath(square, blue);

  // The mark sits inside the tile with room around it, as on the application icon.
  const QRectF markCanvas = tile.adjusted(edge * 0.14, edge * 0.14, -edge * 0.14, -edge * 0.14);
  const QPainterPath mark = movaro::movaroMarkPath(markCanvas);
  painter.fillPath(mark.translated(0, edge * 0.012), QColor(0, 0, 0, 40));
  painter.fillPath(mark, Qt::white);
  painter.end();

  if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
