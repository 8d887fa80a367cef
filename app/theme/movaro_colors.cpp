/*
 * Holds the two built-in palettes and picks the palette for a theme or a widget. It also blends
 * two palettes, and two colours, channel by channel.
 */
#include "theme/movaro_colors.h"

#include <algorithm>
#include <cmath>

#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"

namespace movaro {

namespace {

QColor rgb(QRgb value) { return QColor::fromRgb(value); }

}  // namespace

const MovaroColors& MovaroColors::light() {
  // The function-local static is built once, on the first call, and returned by reference
  // afterwards.
  static const MovaroColors palette{
      rgb(0xF5F5F7), rgb(0xFFFFFF), rgb(0x202126), rgb(0x69717C), rgb(0xE8EAEF),
      rgb(0x297BC8), rgb(0x2B9A65), rgb(0xC8444E), rgb(0xF0F1F5), rgb(0xEEF0F4),
      rgb(0xEAF3FF), rgb(0x949BA5), rgb(0xA86B00), false,
  };
  return palette;
}

const MovaroColors& MovaroColors::dark() {
  static const MovaroColors palette{
      rgb(0x17181C), rgb(0x252A32), rgb(0xF3F3F5), rgb(0xA8AEBB), rgb(0x363D48),
      rgb(0x74B0FF), rgb(0x58BD88), rgb(0xFF858B), rgb(0x343A44), rgb(0x202329),
      rgb(0x283A52), rgb(0xA8AEBB), rgb(0xE9B04D), true,
  };
  return palette;
}

MovaroColors MovaroColors::ofTheme(const MovaroThemeData& theme) {
  // A palette carried by the theme wins; otherwise the brightness of its colour scheme picks a
  // built-in one.
  if (theme.extension) return *theme.extension;
  return theme.colorScheme.brightness == Brightness::dark ? dark() : light();
}

MovaroColors MovaroColors::of(const QWidget* context) { return ofTheme(MovaroThemeScope::of(context)); }

QColor lerpColor(const QColor& a, const QColor& b, double t) {
  // NaN counts as the end of the blend, which matches the isDark rule in lerp.
  if (std::isnan(t)) t = 1.0;
  const auto channel = [t](int from, int to) {
    // Each channel is rounded and clamped, so t outside 0..1 cannot leave 0..255; going from 0 to
    // 255 at t 0.5 gives 128.
    return std::clamp(static_cast<int>(std::lround(from + (to - from) * t)), 0, 255);
  };
  return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()),
                channel(a.alpha(), b.alpha()));
}

QColor withOpacity(const QColor& color, double opacity) {
  QColor c = color;
  // Opacity outside 0..1 is clamped, so 1.5 gives full alpha.
  c.setAlphaF(std::clamp(opacity, 0.0, 1.0));
  return c;
}

MovaroColors MovaroColors::lerp(const MovaroColors* other, double t) const {
  if (!other) return *this;
  const MovaroColors& o = *other;
  MovaroColors r;
  r.background = lerpColor(background, o.background, t);
  r.surface = lerpColor(surface, o.surface, t);
  r.text = lerpColor(text, o.text, t);
  r.textMuted = lerpColor(textMuted, o.textMuted, t);
  r.border = lerpColor(border, o.border, t);
  r.accent = lerpColor(accent, o.accent, t);
  r.success = lerpColor(success, o.success, t);
  r.danger = lerpColor(danger, o.danger, t);
  r.fill = lerpColor(fill, o.fill, t);
  r.sidebar = lerpColor(sidebar, o.sidebar, t);
  r.accentSoft = lerpColor(accentSoft, o.accentSoft, t);
  r.neutral = lerpColor(neutral, o.neutral, t);
  r.warning = lerpColor(warning, o.warning, t);
  r.isDark = (std::isnan(t) || t >= 0.5) ? o.isDark : isDark;
  return r;
}

}  // namespace movaro
