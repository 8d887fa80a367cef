/*
 * Drives ThemeAnimator with a FakeScheduler, so time moves only when the test advances it. A
 * palette change is blended over 200 ms with the dark flag flipping past the midpoint; a main
 * window's menu bar takes the theme's background and keeps its text size; with no clock, or when
 * only the fonts change, the new theme applies at once.
 */
#include <chrono>

#include <QImage>
#include <QMainWindow>
#include <QMenuBar>
#include <QWidget>
#include <gtest/gtest.h>

#include "core/async/fake_scheduler.h"
#include "theme/theme_animator.h"
#include "theme/theme_scope.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;

TEST(ThemeAnimatorTest, InterpolatesThePaletteOver200ms) {
  FakeScheduler clock;
  QWidget scope;
  QWidget child(&scope);
  ThemeAnimator animator(&scope, &clock, MovaroTheme::light());
  EXPECT_EQ(MovaroColors::of(&child), MovaroColors::light());

  animator.setTheme(MovaroTheme::dark());
  EXPECT_TRUE(animator.isAnimating());
  // 96 of 200 ms is 0.48, still before the flag's flip, yet the background is already between the
  // two palettes.
  clock.advance(96ms);  // six frames in: just under halfway
  MovaroColors shown = MovaroColors::of(&child);
  EXPECT_FALSE(shown.isDark);
  EXPECT_NE(shown.background, MovaroColors::light().background);
  EXPECT_NE(shown.background, MovaroColors::dark().background);

  // 112 ms is 0.56 of the way.
  clock.advance(16ms);  // past halfway: the dark flag has flipped
  EXPECT_TRUE(MovaroColors::of(&child).isDark);
  EXPECT_EQ(MovaroThemeScope::of(&child).brightness(), Brightness::dark);

  clock.advance(100ms);
  EXPECT_FALSE(animator.isAnimating());
  EXPECT_EQ(MovaroThemeScope::of(&child), MovaroTheme::dark());
  // Finishing also stops the frame timer.
  EXPECT_EQ(clock.pendingTimerCount(), 0);
}

// The window's own menu bar follows the appearance: its colour and its text size, also after
// a change.
TEST(ThemeAnimatorTest, TheWindowsMenuBarFollowsTheTheme) {
  FakeScheduler clock;
  QMainWindow window;
  window.menuBar()->addMenu(QStringLiteral("Edit"));
  window.resize(400, 200);
  ThemeAnimator animator(&window, &clock, MovaroTheme::light());
  window.show();
  const int textSize = window.menuBar()->fontInfo().pixelSize();
  for (const MovaroThemeData& theme : {MovaroTheme::dark(), MovaroTheme::light()}) {
    animator.setTheme(theme);
    // 300 ms is past the 200 ms animation, so the grab shows the final colours.
    clock.advance(300ms);
    ASSERT_FALSE(animator.isAnimating());
    const QImage bar = window.menuBar()->grab().toImage();
    // Three pixels in from the right, at half height, lies empty bar, clear of the "Edit" title at
    // the left.
    EXPECT_EQ(bar.pixelColor(bar.width() - 3, bar.height() / 2).rgb(), theme.scaffoldBackground.rgb())
        << (theme.brightness() == Brightness::dark ? "dark" : "light");
    EXPECT_EQ(window.menuBar()->fontInfo().pixelSize(), textSize);
  }
}

TEST(ThemeAnimatorTest, WithoutClockOrPaletteChangeAppliesAtOnce) {
  QWidget scope;
  ThemeAnimator animator(&scope, nullptr, MovaroTheme::light());
  animator.setTheme(MovaroTheme::dark());
  EXPECT_EQ(MovaroThemeScope::of(&scope), MovaroTheme::dark());

  FakeScheduler clock;
  // The Japanese variant only changes fonts, not the palette, so nothing is animated though a
  // clock is given.
  ThemeAnimator fonts(&scope, &clock, MovaroTheme::dark());
  const MovaroThemeData japanese = MovaroTheme::forLanguage(MovaroTheme::dark(), AppLanguage::japanese);
  fonts.setTheme(japanese);
  EXPECT_FALSE(fonts.isAnimating());
  EXPECT_EQ(MovaroThemeScope::of(&scope), japanese);
}

}  // namespace
}  // namespace movaro
