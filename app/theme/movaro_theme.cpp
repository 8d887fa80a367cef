/*
 * Builds the application's themes. make() turns a MovaroColors palette into a complete
 * MovaroThemeData: it starts from a seeded colour scheme, then overwrites roles, the type scale
 * and component settings with palette colours. fallback() builds a plain seeded theme instead.
 * Font fallback lists for each interface language are applied last, through withFontFallback, onto
 * every text style of a finished theme.
 */
#include "theme/movaro_theme.h"

namespace movaro {

namespace {

MovaroTextStyle replaced(double size, double height, std::optional<int> weight, const QColor& color,
                         std::optional<double> letterSpacing = std::nullopt) {
  // The font fallback is left unset here; make() fills it on every style in its final step.
  return MovaroTextStyle{size, height, weight, color, letterSpacing, std::nullopt};
}

TargetPlatform hostPlatform() {
#if defined(Q_OS_MACOS)
  return TargetPlatform::macOS;
#elif defined(Q_OS_WIN)
  return TargetPlatform::windows;
#elif defined(Q_OS_IOS)
  return TargetPlatform::iOS;
#elif defined(Q_OS_ANDROID)
  return TargetPlatform::android;
#else
  return TargetPlatform::linux;
#endif
}

}  // namespace

MovaroThemeData MovaroThemeData::withFontFallback(const QStringList& fallback) const {
  MovaroThemeData t = *this;
  t.fontFamilyFallback = fallback;
  t.textTheme = textTheme.withFontFallback(fallback);
  // The hint and app bar title styles are copies of text styles, not references, so the text
  // theme's change does not reach them and each is set here.
  t.inputField.hintStyle.fontFamilyFallback = fallback;
  t.appBar.titleStyle.fontFamilyFallback = fallback;
  return t;
}

MovaroThemeData MovaroTheme::make(const MovaroColors& c) {
  const Brightness brightness = c.isDark ? Brightness::dark : Brightness::light;
  const QColor white = Qt::white;

  MovaroThemeData t;
  // The seeded scheme fills every role first. Only primary, onPrimary, surface, onSurface, error
  // and outline are then replaced by palette colours, so the other roles follow the accent's hue.
  t.colorScheme = MovaroColorScheme::fromSeed(c.accent, brightness);
  t.colorScheme.primary = c.accent;
  t.colorScheme.onPrimary = c.isDark ? QColor::fromRgb(0x152234) : white;
  t.colorScheme.surface = c.surface;
  t.colorScheme.onSurface = c.text;
  t.colorScheme.error = c.danger;
  t.colorScheme.outline = c.border;

  t.useMaterial3 = true;
  t.standardDensity = true;
  t.platform = TargetPlatform::macOS;
  t.scaffoldBackground = c.background;
  t.canvasColor = c.background;
  t.dividerColor = c.border;
  // Storing the palette lets MovaroColors::ofTheme return this exact palette instead of a built-in
  // one.
  t.extension = c;

  // The defaults give the full type scale in the text colour, and seven styles are then replaced
  // with this app's sizes; headlineMedium at 28 px with height 1.2 gets a 33.6 px line.
  MovaroTextTheme text = MovaroTextTheme::defaults().apply(c.text, c.text);
  text.headlineMedium = replaced(28, 1.2, 600, c.text, -0.5);
  text.titleLarge = replaced(22, 1.3, 600, c.text);
  text.titleMedium = replaced(16, 1.4, 600, c.text);
  text.bodyLarge = replaced(15, 1.45, std::nullopt, c.text);
  text.bodyMedium = replaced(14, 1.45, std::nullopt, c.text);
  text.bodySmall = replaced(12, 1.5, std::nullopt, c.textMuted);
  text.labelLarge = replaced(14, 1.25, 500, c.text);
  t.textTheme = text;

  t.inputField.fillColor = c.surface;
  t.inputField.hintStyle = text.bodyMedium.withColor(c.textMuted);
  t.inputField.enabledBorder = {1, c.border};
  t.inputField.focusedBorder = {1.5, c.accent};
  t.inputField.errorBorder = {1, c.danger};
  t.inputField.focusedErrorBorder = {1.5, c.danger};

  t.icon = {20, c.textMuted};
  t.appBar = {c.background, c.text, 0, 0, text.titleMedium};
  t.divider = {c.border, 1, 1};
  t.textSelection = {c.accent, c.accent, withOpacity(c.accent, 0.20)};
  t.tooltip = {7, c.isDark ? QColor::fromRgb(0x444C58) : c.text, white, 12, 450};
  t.snackBar = {true, 12, c.isDark ? QColor::fromRgb(0x30353E) : c.text, white, 14};
  t.progressColor = c.accent;
  t.touchFeedback = TouchFeedback::inkRipple;
  // Every style, including the hint and title copies above, gets the default CJK fallback list.
  return t.withFontFallback(defaultFontFallback());
}

const MovaroThemeData& MovaroTheme::light() {
  // The theme is built lazily on the first call; callers get a reference to the one shared
  // instance.
  static const MovaroThemeData theme = make(MovaroColors::light());
  return theme;
}

const MovaroThemeData& MovaroTheme::dark() {
  static const MovaroThemeData theme = make(MovaroColors::dark());
  return theme;
}

const MovaroThemeData& MovaroTheme::fallback() {
  // Built from a fixed seed with no palette extension, so MovaroColors::ofTheme maps it to the
  // built-in light palette by its brightness.
  static const MovaroThemeData theme = [] {
    MovaroThemeData t;
    t.colorScheme = MovaroColorScheme::fromSeed(QColor::fromRgb(0x6750A4), Brightness::light);
    // Unlike make(), which always uses macOS, this theme follows the host.
    t.platform = hostPlatform();
    t.scaffoldBackground = t.colorScheme.surface;
    t.canvasColor = t.colorScheme.surface;
    t.dividerColor = t.colorScheme.outlineVariant;
    t.textTheme = MovaroTextTheme::defaults().apply(t.colorScheme.onSurface, t.colorScheme.onSurface);
    t.inputField.fillColor = t.colorScheme.surfaceVariant;
    t.inputField.hintStyle = t.textTheme.bodyLarge.withColor(t.colorScheme.onSurfaceVariant);
    t.inputField.enabledBorder = {1, t.colorScheme.outline};
    t.inputField.focusedBorder = {2, t.colorScheme.primary};
    t.inputField.errorBorder = {1, t.colorScheme.error};
    t.inputField.focusedErrorBorder = {2, t.colorScheme.error};
    t.icon = {24, t.colorScheme.onSurfaceVariant};
    t.appBar = {t.colorScheme.surface, t.colorScheme.onSurface, 0, 3, t.textTheme.titleLarge};
    t.divider = {t.colorScheme.outlineVariant, 1, 16};
    t.textSelection = {t.colorScheme.primary, t.colorScheme.primary, withOpacity(t.colorScheme.primary, 0.4)};
    t.tooltip = {4, t.colorScheme.inverseSurface, t.colorScheme.onInverseSurface, 12, 0};
    t.snackBar = {false, 4, t.colorScheme.inverseSurface, t.colorScheme.onInverseSurface, 14};
    t.progressColor = t.colorScheme.primary;
    return t;
  }();
  return theme;
}

const QStringList& MovaroTheme::defaultFontFallback() {
  static const QStringList list{QStringLiteral("PingFang SC"), QStringLiteral("Microsoft YaHei"),
                                QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans SC")};
  return list;
}

QStringList MovaroTheme::fontFallbackFor(AppLanguage language) {
  switch (language) {
    case AppLanguage::traditionalChinese:
      // The language's own families come first and the default list is appended, so Japanese gives
      // ten entries, the last four being the default ones.
      return QStringList{"PingFang TC", "Microsoft JhengHei", "Noto Sans CJK TC", "Noto Sans TC"} +
             defaultFontFallback();
    case AppLanguage::japanese:
      return QStringList{"Hiragino Sans", "Hiragino Kaku Gothic ProN", "Yu Gothic UI", "Meiryo",
                         "Noto Sans CJK JP", "Noto Sans JP"} +
             defaultFontFallback();
    case AppLanguage::korean:
      return QStringList{"Apple SD Gothic Neo", "Malgun Gothic", "Noto Sans CJK KR", "Noto Sans KR"} +
             defaultFontFallback();
    // Any other language gets the default list alone.
    default:
      return defaultFontFallback();
  }
}

MovaroThemeData MovaroTheme::forLanguage(const MovaroThemeData& theme, AppLanguage language) {
  return theme.withFontFallback(fontFallbackFor(language));
}

}  // namespace movaro
