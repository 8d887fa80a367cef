#pragma once

#include <QColor>

class QWidget;

namespace movaro {

struct MovaroThemeData;

// The palette every screen draws with: thirteen colours and the dark flag. Only the two
// built-in palettes and lerp() make one.
struct MovaroColors {
  QColor background;
  QColor surface;
  QColor text;
  QColor textMuted;
  QColor border;
  QColor accent;
  QColor success;
  QColor danger;
  QColor fill;
  QColor sidebar;
  QColor accentSoft;
  QColor neutral;
  QColor warning;
  bool isDark = false;

  bool operator==(const MovaroColors&) const = default;

  static const MovaroColors& light();
  static const MovaroColors& dark();

  // The palette of the ambient theme of `context`; never fails.
  static MovaroColors of(const QWidget* context);
  // The palette a theme carries, or the built-in one matching its brightness.
  static MovaroColors ofTheme(const MovaroThemeData& theme);

  // Colours interpolated linearly at `t`; isDark flips to the other's at 0.5 (and for NaN).
  // Without another palette, this one.
  MovaroColors lerp(const MovaroColors* other, double t) const;
};

// Linear interpolation of two colours per ARGB channel, clamped to the channel range.
QColor lerpColor(const QColor& a, const QColor& b, double t);

// `color` with its alpha set to `opacity` (0..1).
QColor withOpacity(const QColor& color, double opacity);

}  // namespace movaro
