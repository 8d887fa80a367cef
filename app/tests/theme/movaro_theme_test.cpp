/*
 * Checks the theme module: the two fixed palettes and their interpolation, how a widget finds its
 * theme in the nearest themed ancestor, how the colour scheme, type scale and component settings
 * are seeded from a palette, and which font families each language gets. MovaroColors::light/dark
 * and MovaroTheme::light/dark are shared references; tests copy them before changing a field. The
 * last test lays real text out with QTextLayout, so it checks the families the font system
 * actually picks for each script, not just the lists the theme sets.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>
#include <QWidget>
#include <gtest/gtest.h>

#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "theme/theme_style_sheet.h"

namespace movaro {
namespace {

TEST(MovaroColorsTest, PalettesHoldTheirColours) {
  const MovaroColors& l = MovaroColors::light();
  const MovaroColors& d = MovaroColors::dark();
  EXPECT_EQ(l.background, QColor("#F5F5F7"));
  EXPECT_EQ(l.accent, QColor("#297BC8"));
  EXPECT_EQ(l.warning, QColor("#A86B00"));
  EXPECT_FALSE(l.isDark);
  EXPECT_EQ(d.surface, QColor("#252A32"));
  EXPECT_EQ(d.neutral, QColor("#A8AEBB"));
  EXPECT_EQ(d.danger, QColor("#FF858B"));
  EXPECT_TRUE(d.isDark);
}

TEST(MovaroColorsTest, LerpFlipsDarkFlagAtMidpoint) {
  const MovaroColors& l = MovaroColors::light();
  const MovaroColors& d = MovaroColors::dark();
  EXPECT_EQ(l.lerp(&d, 0.49).isDark, false);
  EXPECT_EQ(l.lerp(&d, 0.5).isDark, true);
  EXPECT_EQ(d.lerp(&l, 0.5).isDark, false);
  // A NaN fraction still has to give a definite flag; this pins it to the target's.
  EXPECT_EQ(l.lerp(&d, std::numeric_limits<double>::quiet_NaN()).isDark, true);
  EXPECT_EQ(l.lerp(nullptr, 0.7), l);
  EXPECT_EQ(l.lerp(&d, 0), l);
  EXPECT_EQ(l.lerp(&d, 1), d);
  // Halfway between #F5F5F7 and #17181C.
  const QColor mid = l.lerp(&d, 0.5).background;
  // Red: (245 + 23) / 2 = 134. Blue: (247 + 28) / 2 = 137.5, so rounding either way lands within
  // the tolerance of 1.
  EXPECT_NEAR(mid.red(), (0xF5 + 0x17) / 2.0, 1);
  EXPECT_NEAR(mid.blue(), (0xF7 + 0x1C) / 2.0, 1);
}

// With the extension removed, ofTheme cannot read the palette from the theme and picks the light
// or dark palette by the theme's brightness.
TEST(MovaroColorsTest, OfThemeWithoutExtensionFollowsBrightness) {
  MovaroThemeData dark = MovaroTheme::dark();
  dark.extension.reset();
  EXPECT_EQ(MovaroColors::ofTheme(dark), MovaroColors::dark());
  MovaroThemeData light = MovaroTheme::light();
  light.extension.reset();
  EXPECT_EQ(MovaroColors::ofTheme(light), MovaroColors::light());

  QWidget scope;
  QWidget child(&scope);
  // A widget with no themed ancestor at all gets the light palette.
  EXPECT_EQ(MovaroColors::of(&child), MovaroColors::light());  // no theme at all
  // Applying to the parent reaches the child, and the extension-less dark theme still yields the
  // dark palette through its brightness.
  MovaroThemeScope::apply(&scope, dark);
  EXPECT_EQ(MovaroColors::of(&child), MovaroColors::dark());
  MovaroThemeScope::apply(&scope, MovaroTheme::light());
  EXPECT_EQ(MovaroColors::of(&child), MovaroColors::light());
}

// The nearest scope up the tree gives the theme; a scope that is gone gives none.
TEST(MovaroThemeTest, NearestLiveScopeGivesTheTheme) {
  QWidget outer;
  auto* inner = new QWidget(&outer);
  auto* leaf = new QWidget(inner);
  MovaroThemeScope::apply(&outer, MovaroTheme::light());
  MovaroThemeScope::apply(inner, MovaroTheme::dark());
  EXPECT_EQ(MovaroColors::of(leaf), MovaroColors::dark());
  EXPECT_EQ(MovaroColors::of(&outer), MovaroColors::light());
  // The lookup follows the widget's current parent chain, so moving the leaf out of `inner`
  // changes its answer at once.
  leaf->setParent(&outer);
  EXPECT_EQ(MovaroColors::of(leaf), MovaroColors::light());
  // `inner` no longer holds the leaf; deleting it must leave no stale entry that changes the
  // leaf's theme.
  delete inner;
  EXPECT_EQ(MovaroColors::of(leaf), MovaroColors::light());
  {
    QWidget other;
    MovaroThemeScope::apply(&other, MovaroTheme::dark());
    leaf->setParent(&other);
    EXPECT_EQ(MovaroColors::of(leaf), MovaroColors::dark());
    // Moved back before `other` leaves the block, since a QWidget deletes its children with it.
    leaf->setParent(&outer);
  }
  QWidget loose;
  EXPECT_FALSE(MovaroThemeScope::hasTheme(&loose));
  auto* again = new QWidget(&loose);
  EXPECT_FALSE(MovaroThemeScope::hasTheme(again));
  // Applying the theme to the parent afterwards also counts for a child created before it.
  MovaroThemeScope::apply(&loose, MovaroTheme::dark());
  EXPECT_TRUE(MovaroThemeScope::hasTheme(again));
}

TEST(MovaroThemeTest, ColourSchemeOverridesTheSeededRoles) {
  struct Case {
    const MovaroThemeData& theme;
    const MovaroColors& colors;
    QColor onPrimary;
  };
  // Only onPrimary differs per brightness: white on the light accent, a dark ink on the dark one.
  for (const Case& c : {Case{MovaroTheme::light(), MovaroColors::light(), QColor(Qt::white)},
                        Case{MovaroTheme::dark(), MovaroColors::dark(), QColor("#152234")}}) {
    const MovaroColorScheme& s = c.theme.colorScheme;
    EXPECT_EQ(s.brightness, c.colors.isDark ? Brightness::dark : Brightness::light);
    EXPECT_EQ(s.primary, c.colors.accent);
    EXPECT_EQ(s.onPrimary, c.onPrimary);
    EXPECT_EQ(s.surface, c.colors.surface);
    EXPECT_EQ(s.onSurface, c.colors.text);
    EXPECT_EQ(s.error, c.colors.danger);
    EXPECT_EQ(s.outline, c.colors.border);
    // Both presets target macOS whatever platform the tests run on.
    EXPECT_EQ(c.theme.platform, TargetPlatform::macOS);
    EXPECT_EQ(c.theme.scaffoldBackground, c.colors.background);
    EXPECT_EQ(c.theme.canvasColor, c.colors.background);
    EXPECT_EQ(c.theme.dividerColor, c.colors.border);
    // ASSERT, not EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(c.theme.extension.has_value());
    EXPECT_EQ(*c.theme.extension, c.colors);
  }
}

TEST(MovaroThemeTest, TypeScaleReplacesSevenStyles) {
  const MovaroThemeData& t = MovaroTheme::dark();
  const MovaroColors& c = MovaroColors::dark();
  struct Row {
    const MovaroTextStyle& style;
    double size, height;
    // An empty weight or spacing means the style leaves that property unset; only headlineMedium
    // sets a letter spacing (-0.5).
    std::optional<int> weight;
    QColor color;
    std::optional<double> spacing;
  };
  const Row rows[] = {
      {t.textTheme.headlineMedium, 28, 1.2, 600, c.text, -0.5}, {t.textTheme.titleLarge, 22, 1.3, 600, c.text, {}},
      {t.textTheme.titleMedium, 16, 1.4, 600, c.text, {}},      {t.textTheme.bodyLarge, 15, 1.45, {}, c.text, {}},
      {t.textTheme.bodyMedium, 14, 1.45, {}, c.text, {}},       {t.textTheme.bodySmall, 12, 1.5, {}, c.textMuted, {}},
      {t.textTheme.labelLarge, 14, 1.25, 500, c.text, {}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.style.fontSize, r.size);
    EXPECT_EQ(r.style.height, r.height);
    EXPECT_EQ(r.style.weight, r.weight);
    EXPECT_EQ(r.style.color, r.color);
    EXPECT_EQ(r.style.letterSpacing, r.spacing);
    // Each replaced style carries the default fallback list, the Simplified Chinese families.
    EXPECT_EQ(r.style.fontFamilyFallback, MovaroTheme::defaultFontFallback());
  }
  // Styles that are not replaced keep the default scale with the body and display colour.
  EXPECT_EQ(t.textTheme.displayLarge.color, c.text);
  EXPECT_EQ(t.textTheme.labelSmall.color, c.text);
  // 57 is the size the default scale gives displayLarge, untouched by the seven replacements.
  EXPECT_EQ(t.textTheme.displayLarge.fontSize, 57);
}

TEST(MovaroThemeTest, ComponentSettings) {
  const MovaroThemeData& l = MovaroTheme::light();
  const MovaroThemeData& d = MovaroTheme::dark();
  EXPECT_EQ(l.inputField.fillColor, MovaroColors::light().surface);
  EXPECT_EQ(l.inputField.contentPadding, 14);
  EXPECT_EQ(l.inputField.radius, 10);
  // The focused borders are 1.5 wide, in the accent colour or, with an error, the danger colour.
  EXPECT_EQ(l.inputField.focusedBorder, (OutlineBorderStyle{1.5, MovaroColors::light().accent}));
  EXPECT_EQ(l.inputField.focusedErrorBorder, (OutlineBorderStyle{1.5, MovaroColors::light().danger}));
  EXPECT_EQ(l.inputField.hintStyle.color, MovaroColors::light().textMuted);
  EXPECT_EQ(l.icon.size, 20);
  EXPECT_EQ(l.tooltip.background, MovaroColors::light().text);
  // In dark the tooltip and snack bar use colours of their own; in light both take the text colour
  // as background.
  EXPECT_EQ(d.tooltip.background, QColor("#444C58"));
  EXPECT_EQ(d.tooltip.waitMs, 450);
  EXPECT_EQ(d.snackBar.background, QColor("#30353E"));
  EXPECT_EQ(l.snackBar.background, MovaroColors::light().text);
  EXPECT_EQ(l.textSelection.selectionColor.alphaF(), 0.2f);
  EXPECT_EQ(d.appBar.background, MovaroColors::dark().background);
  EXPECT_EQ(d.appBar.titleStyle, d.textTheme.titleMedium);
  EXPECT_EQ(d.progressColor, MovaroColors::dark().accent);
  // The generated style sheet carries a rule for line edits whose `error` property is true.
  EXPECT_TRUE(themeStyleSheet(d).contains(QStringLiteral("QLineEdit[error=\"true\"]")));
}

TEST(MovaroThemeTest, LanguageFontFallbacks) {
  const QStringList sc = MovaroTheme::defaultFontFallback();
  EXPECT_EQ(sc, (QStringList{"PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", "Noto Sans SC"}));
  EXPECT_EQ(MovaroTheme::fontFallbackFor(AppLanguage::traditionalChinese),
            QStringList({"PingFang TC", "Microsoft JhengHei", "Noto Sans CJK TC", "Noto Sans TC"}) + sc);
  EXPECT_EQ(MovaroTheme::fontFallbackFor(AppLanguage::japanese).first(), "Hiragino Sans");
  EXPECT_EQ(MovaroTheme::fontFallbackFor(AppLanguage::japanese).size(), 10);
  EXPECT_EQ(MovaroTheme::fontFallbackFor(AppLanguage::korean).first(), "Apple SD Gothic Neo");
  // English and Simplified Chinese both end up with the default list.
  EXPECT_EQ(MovaroTheme::fontFallbackFor(AppLanguage::english), sc);
  EXPECT_EQ(MovaroTheme::fontFallbackFor(AppLanguage::simplifiedChinese), sc);
  const MovaroThemeData ko = MovaroTheme::forLanguage(MovaroTheme::light(), AppLanguage::korean);
  EXPECT_EQ(ko.textTheme.bodyMedium.fontFamilyFallback, MovaroTheme::fontFallbackFor(AppLanguage::korean));
  // The resolved font lists one more family ahead of the fallback; mid(1) drops it so the rest
  // must equal the Korean list.
  EXPECT_EQ(ko.textTheme.bodyMedium.font().families().mid(1), MovaroTheme::fontFallbackFor(AppLanguage::korean));
}

}  // namespace
}  // namespace movaro

namespace movaro {
namespace {

// The families that actually draw `text` in `font`.
QStringList drawingFamilies(const QFont& font, const QString& text) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  // One line with no width set: endLayout gives it all of the text, so every glyph lies in one of
  // the runs.
  layout.createLine();
  layout.endLayout();
  QStringList families;
  for (const QGlyphRun& run : layout.glyphRuns()) families.append(run.rawFont().familyName());
  // Kept in the order the runs first use each family.
  families.removeDuplicates();
  return families;
}

bool anyCjk(const QStringList& families) {
  // Only names containing "CJK" count, as the Noto Sans CJK entries of the fallback lists.
  return std::any_of(families.begin(), families.end(), [](const QString& f) { return f.contains(QStringLiteral("CJK")); });
}

// Latin and Cyrillic text, including typographic quotes, dashes and guillemets, must not fall
// through to a CJK family, while Han, kana and Hangul must reach one.
TEST(MovaroThemeTest, LatinScriptsDrawWithTheDefaultFontAndHanWithTheFallback) {
  struct Case {
    AppLanguage language;
    const char* text;
    bool cjk;
  };
  const Case cases[] = {
      {AppLanguage::english, "If you’re here, “127.0.0.1” can’t be reached", false},
      {AppLanguage::german, "Verbindung „getrennt“ – Zeitüberschreitung", false},
      {AppLanguage::russian, "Переподключиться — «сервер»", false},
      {AppLanguage::simplifiedChinese, "已连接到服务器", true},
      {AppLanguage::traditionalChinese, "已連線到伺服器", true},
      {AppLanguage::japanese, "サーバーに接続しました", true},
      {AppLanguage::korean, "서버에 연결됨", true},
  };
  for (const Case& c : cases) {
    // Each case resolves bodyMedium of a theme adapted to its language, as the app would.
    const QFont font = MovaroTheme::forLanguage(MovaroTheme::light(), c.language).textTheme.bodyMedium.font();
    const QStringList families = drawingFamilies(font, QString::fromUtf8(c.text));
    ASSERT_FALSE(families.isEmpty()) << c.text;
    EXPECT_EQ(anyCjk(families), c.cjk) << c.text << " drawn with " << families.join(", ").toStdString();
  }
  // The apostrophe keeps its narrow Latin width.
  const QFont english = MovaroTheme::light().textTheme.bodyMedium.font();
  // A CJK family would draw the right single quote full width; under half the pixel size shows a
  // Latin glyph drew it.
  EXPECT_LT(QFontMetricsF(english).horizontalAdvance(QChar(0x2019)), 0.5 * english.pixelSize());
}

}  // namespace
}  // namespace movaro
