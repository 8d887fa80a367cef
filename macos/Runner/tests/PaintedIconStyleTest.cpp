// A program of its own: the check needs a process in which no image has been read yet.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QMainWindow>
#include <QMenuBar>
#include <QStyleFactory>
#include <QStyleOption>

#include "PaintedIconStyle.h"

namespace movaro::runner {
namespace {

bool imagePluginMapped() {
  QFile maps(QStringLiteral("/proc/self/maps"));
  if (!maps.open(QIODevice::ReadOnly)) return false;
  return maps.readAll().contains("/imageformats/");
}

QImage arrows(QStyle::StandardPixmap which, Qt::LayoutDirection direction) {
  PaintedIconStyle style;
  QStyleOption option;
  option.direction = direction;
  option.palette = QApplication::palette();
  return style.standardIcon(which, &option).pixmap(16).toImage();
}

TEST(PaintedIconStyle, TheMainMenusBarMapsNoImagePlugin) {
  ASSERT_FALSE(imagePluginMapped());
  QApplication::setStyle(new PaintedIconStyle);
  {
    QMainWindow window;
    window.menuBar()->addMenu(QStringLiteral("Movaro"));
    window.show();
    QApplication::processEvents();
  }
  EXPECT_FALSE(imagePluginMapped());
  // The toolkit's own style reads the same arrow from a file, and that maps them.
  const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("fusion")));
  ASSERT_NE(fusion, nullptr);
  EXPECT_FALSE(fusion->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton).isNull());
  EXPECT_TRUE(imagePluginMapped());
}

// The share of `a`'s ink (alpha) that `b` lacks or adds.
double difference(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return 1e9;
  double ink = 0, diff = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      ink += qAlpha(a.pixel(x, y));
      diff += std::abs(qAlpha(a.pixel(x, y)) - qAlpha(b.pixel(x, y)));
    }
  }
  return ink > 0 ? diff / ink : 1e9;
}

TEST(PaintedIconStyle, ArrowsPointWhereTheBarOverflows) {
  const QImage right = arrows(QStyle::SP_ToolBarHorizontalExtensionButton, Qt::LeftToRight);
  const QImage left = arrows(QStyle::SP_ToolBarHorizontalExtensionButton, Qt::RightToLeft);
  const QImage down = arrows(QStyle::SP_ToolBarVerticalExtensionButton, Qt::LeftToRight);
  ASSERT_EQ(right.size(), QSize(16, 16));
  // Up to the anti-aliasing, which is not symmetric.
  EXPECT_LT(difference(right.mirrored(true, false), left), 0.2);
  EXPECT_GT(difference(right, left), 0.5);
  EXPECT_LT(difference(right.transformed(QTransform().rotate(90)), down), 0.2);
  EXPECT_GT(difference(right, down), 0.5);
  // Any other icon is the toolkit style's own.
  PaintedIconStyle style;
  EXPECT_FALSE(style.standardIcon(QStyle::SP_DialogOkButton).isNull());
}

}  // namespace
}  // namespace movaro::runner
