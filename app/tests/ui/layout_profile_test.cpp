/*
 * Checks how LayoutProfile sorts a platform and window size into a layout. On macOS and Windows it
 * is always desktop: a persistent sidebar from 680 wide, side padding 18, 24 or 38, and a fixed
 * 760 content width. On Android and iOS it is never desktop and never shows a sidebar. For those
 * platforms, tablet, padding and maximum width follow the size. resolve takes the size from the
 * top-level window and the platform from the theme applied there.
 */
#include <QWidget>
#include <gtest/gtest.h>

#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "ui/layout_profile.h"

namespace movaro {
namespace {

// Builds a profile straight from its three fields, bypassing resolve, so each case fixes platform
// and size exactly.
LayoutProfile profile(MovaroPlatform p, double w, double h) { return LayoutProfile{p, w, h}; }

TEST(LayoutProfileTest, DesktopBreakpoints) {
  struct Case {
    double width;
    bool sidebar;
    double side;
  };
  // The widths sit on both sides of each breakpoint: 679 has no sidebar and 680 has one; padding
  // steps from 24 at 899 to 38 at 900.
  for (const Case& c : {Case{360, false, 18}, Case{679, false, 18}, Case{680, true, 24}, Case{899, true, 24},
                        Case{900, true, 38}, Case{1400, true, 38}}) {
    for (MovaroPlatform p : {MovaroPlatform::macos, MovaroPlatform::windows}) {
      const LayoutProfile lp = profile(p, c.width, 800);
      SCOPED_TRACE(c.width);
      EXPECT_TRUE(lp.desktop());
      EXPECT_FALSE(lp.tablet());
      EXPECT_EQ(lp.persistentSidebar(), c.sidebar);
      // Only the side padding varies with width; top 28 and bottom 32 stay fixed on desktop.
      EXPECT_EQ(lp.contentPadding(), QMarginsF(c.side, 28, c.side, 32));
      EXPECT_EQ(lp.maxContentWidth(), 760);
    }
  }
}

TEST(LayoutProfileTest, OtherPlatforms) {
  struct Case {
    MovaroPlatform platform;
    double width, height;
    bool tablet;
    double side, maxWidth;
  };
  // Tablet is not width alone: 900x599 is not a tablet while 600x600 is. A tablet gets padding 28
  // against 20 for a phone; maximum width here is 1080, 680 or 620.
  const Case cases[] = {
      {MovaroPlatform::android, 1000, 800, true, 28, 1080},  // wide android
      {MovaroPlatform::android, 1000, 1000, true, 28, 680},  // a tablet not wider than high
      {MovaroPlatform::android, 412, 915, false, 20, 620},
      {MovaroPlatform::android, 900, 599, false, 20, 1080},
      {MovaroPlatform::android, 600, 600, true, 28, 680},
      {MovaroPlatform::ios, 390, 844, false, 20, 680},
      {MovaroPlatform::ios, 1366, 1024, true, 28, 680},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << toName(c.platform).toStdString() << " " << c.width << "x" << c.height);
    const LayoutProfile lp = profile(c.platform, c.width, c.height);
    EXPECT_FALSE(lp.desktop());
    EXPECT_FALSE(lp.persistentSidebar());
    EXPECT_EQ(lp.tablet(), c.tablet);
    // Non-desktop profiles use a vertical padding of 22 top and 24 bottom, below the desktop 28
    // and 32.
    EXPECT_EQ(lp.contentPadding(), QMarginsF(c.side, 22, c.side, 24));
    EXPECT_EQ(lp.maxContentWidth(), c.maxWidth);
  }
}

TEST(LayoutProfileTest, ResolveReadsWindowAndThemePlatform) {
  QWidget window;
  window.resize(1040, 840);
  QWidget inner(&window);
  MovaroThemeScope::apply(&window, MovaroTheme::dark());
  // resolve is given the inner child, yet reports 1040x840: the size is read from its window, not
  // from the child's own geometry.
  LayoutProfile lp = LayoutProfile::resolve(&inner);
  // The dark theme applied without a platform override yields macos here.
  EXPECT_EQ(lp.platform, MovaroPlatform::macos);
  EXPECT_EQ(lp.width, 1040);
  EXPECT_EQ(lp.height, 840);

  MovaroThemeData phone = MovaroTheme::light();
  phone.platform = TargetPlatform::fuchsia;
  MovaroThemeScope::apply(&window, phone);
  // A fuchsia theme platform is reported as android, as is linux below.
  EXPECT_EQ(LayoutProfile::resolve(&inner).platform, MovaroPlatform::android);
  EXPECT_EQ(LayoutProfile::platformOf(TargetPlatform::iOS), MovaroPlatform::ios);
  EXPECT_EQ(LayoutProfile::platformOf(TargetPlatform::windows), MovaroPlatform::windows);
  EXPECT_EQ(LayoutProfile::platformOf(TargetPlatform::linux), MovaroPlatform::android);
}

}  // namespace
}  // namespace movaro
