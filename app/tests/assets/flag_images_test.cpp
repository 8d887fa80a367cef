#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QSvgRenderer>

#include "assets/bundle_asset_source.h"
#include "core/selection/flag_assets.h"

namespace movaro {
namespace {

QImage render(QSvgRenderer& renderer) {
  QImage image(60, 40, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  renderer.render(&painter);
  return image;
}

// Every region with a flag has an image that the SVG renderer draws: valid,
// non-empty, fully covering its box and made of more than one colour.
TEST(FlagImagesTest, EveryRegionFlagRenders) {
  ASSERT_EQ(FlagAssets::regionCodes().size(), 24);
  for (const QString& code : FlagAssets::regionCodes()) {
    SCOPED_TRACE(code.toStdString());
    QSvgRenderer renderer(BundleAssetSource::resourcePath(FlagAssets::assetKey(code)));
    ASSERT_TRUE(renderer.isValid());
    EXPECT_FALSE(renderer.defaultSize().isEmpty());
    const QSizeF box = renderer.viewBoxF().size();
    EXPECT_NEAR(box.width() / box.height(), 1.5, 0.01);

    const QImage image = render(renderer);
    QSet<QRgb> colours;
    int transparent = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QRgb pixel = image.pixel(x, y);
        if (qAlpha(pixel) < 255) ++transparent;
        colours.insert(pixel);
      }
    }
    EXPECT_EQ(transparent, 0) << "the flag must fill its box";
    EXPECT_GE(colours.size(), 2);
  }
}

TEST(FlagImagesTest, BundleHoldsExactlyTheRegionFlags) {
  const QStringList files = QDir(BundleAssetSource::resourcePath(QStringLiteral("assets/flags"))).entryList(QDir::Files);
  QSet<QString> codes;
  for (const QString& file : files) {
    ASSERT_TRUE(file.endsWith(QStringLiteral(".svg"))) << file.toStdString();
    codes.insert(file.chopped(4));
  }
  EXPECT_EQ(codes, FlagAssets::regionCodes());
}

// Flags that share colours must still differ: a copy-paste slip would show the
// wrong country.
TEST(FlagImagesTest, FlagsAreDistinct) {
  QSet<QByteArray> drawings;
  for (const QString& code : FlagAssets::regionCodes()) {
    QSvgRenderer renderer(BundleAssetSource::resourcePath(FlagAssets::assetKey(code)));
    const QImage image = render(renderer);
    drawings.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
  }
  EXPECT_EQ(drawings.size(), FlagAssets::regionCodes().size());
}

}  // namespace
}  // namespace movaro
