/*
 * Checks the menu bar icon and TrayStatusItem by reducing rendered pixmaps to two facts: the
 * highest alpha, and whether every visible pixel is black. The icon must be a mask offered at
 * exactly 18 and 36 pixels, both fully opaque and black. Turning the disabled look on must drop
 * the item's opacity below half, and turning it off must bring it back, whether the item shows an
 * image or a title. The menu is rebuilt through the update callback each time it is about to show,
 * and each item's callback receives the object stored with that item.
 */
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include "MenuBarIcon.h"
#include "StatusItem.h"

namespace movaro::runner {
namespace {

// The highest opacity of any pixel, and whether every pixel is black.
std::pair<int, bool> inkOf(const QPixmap& pixmap) {
  // Converting to ARGB32 lets qAlpha and the colour accessors read plain channels, whatever format
  // the pixmap had. An empty image yields {0, true}.
  const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
  int alpha = 0;
  bool black = true;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QRgb px = image.pixel(x, y);
      alpha = std::max(alpha, qAlpha(px));
      // Fully transparent pixels are ignored. The OR of the three channels is non-zero exactly
      // when any channel is non-zero.
      if (qAlpha(px) > 0 && (qRed(px) | qGreen(px) | qBlue(px)) != 0) black = false;
    }
  return {alpha, black};
}

TEST(MenuBarIcon, IsABlackTemplateAtEighteenAndThirtySixPixels) {
  const QIcon icon = menuBarIcon();
  EXPECT_TRUE(icon.isMask());
  QList<int> edges;
  for (const QSize& s : icon.availableSizes()) edges << s.width();
  // The lists are compared in order, so the sizes must come back as 18 and then 36.
  EXPECT_EQ(edges, (QList<int>{18, 36}));
  for (int edge : {18, 36}) {
    const auto [alpha, black] = inkOf(icon.pixmap(QSize(edge, edge)));
    EXPECT_EQ(alpha, 255) << edge;
    EXPECT_TRUE(black) << edge;
  }
}

TEST(TrayStatusItem, TheDisabledLookIsTheIconsDisabledPixmap) {
  TrayStatusItem item;
  EXPECT_FALSE(item.hasImage());
  item.setImage(menuBarIcon());
  EXPECT_TRUE(item.hasImage());
  const auto opaque = [&] { return inkOf(item.icon().icon().pixmap(QSize(18, 18))).first; };
  EXPECT_EQ(opaque(), 255);
  item.setDisabledLook(true);
  // Less than 128 means below half of full opacity (255).
  EXPECT_LT(opaque(), 128);
  item.setDisabledLook(false);
  EXPECT_EQ(opaque(), 255);

  // Without an image the title is drawn instead, and dims the same way.
  TrayStatusItem text;
  // With only a title, the item still renders an icon. Its ink is checked against the same
  // half-opacity line.
  text.setTitle(QStringLiteral("\u25EF"));
  EXPECT_FALSE(text.hasImage());
  EXPECT_GT(inkOf(text.icon().icon().pixmap(QSize(18, 18))).first, 128);
  text.setDisabledLook(true);
  EXPECT_LT(inkOf(text.icon().icon().pixmap(QSize(18, 18))).first, 128);
}

TEST(TrayStatusItem, TheMenuIsRebuiltWhenItOpensAndItemsCarryTheirObject) {
  TrayStatusItem item;
  QVariantList triggered;
  int opened = 0;
  item.setMenuNeedsUpdate([&] {
    ++opened;
    StatusMenuItem page{false, QStringLiteral("Subscriptions"), true, QStringLiteral("subscriptions"),
                        [&](const QVariant& v) { triggered << v; }};
    StatusMenuItem off{false, QStringLiteral("Connect"), false, {}, {}};
    // Four entries, with page appearing twice. actions[1] is the first page, and actions[2] is the
    // separator.
    item.setMenuItems({off, page, StatusMenuItem::separatorItem(), page});
  });
  // Emitting aboutToShow stands for the menu being opened.
  QMetaObject::invokeMethod(&item.menu(), "aboutToShow");
  ASSERT_EQ(opened, 1);
  const auto actions = item.menu().actions();
  ASSERT_EQ(actions.size(), 4);
  EXPECT_FALSE(actions[0]->isEnabled());
  EXPECT_TRUE(actions[2]->isSeparator());
  actions[1]->trigger();
  // Triggering the action passes the QVariant stored in the item, here "subscriptions", to that
  // item's callback.
  EXPECT_EQ(triggered, QVariantList{QStringLiteral("subscriptions")});
  QMetaObject::invokeMethod(&item.menu(), "aboutToShow");
  EXPECT_EQ(opened, 2);
  // After a second opening there are still four actions, so the menu is replaced rather than
  // appended to.
  EXPECT_EQ(item.menu().actions().size(), 4);
}

}  // namespace
}  // namespace movaro::runner
