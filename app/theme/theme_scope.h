#pragma once

class QWidget;

namespace movaro {

struct MovaroThemeData;

// The theme of a widget tree: a widget that carries a theme gives it to every widget below it.
class MovaroThemeScope {
 public:
  MovaroThemeScope() = delete;

  // Gives `theme` to `scope` and its descendants: the ambient theme, the Qt palette and font,
  // and, with `styleSheet`, the style sheet of the standard controls. Descendants repaint.
  static void apply(QWidget* scope, const MovaroThemeData& theme, bool styleSheet = true);

  // The theme of the nearest scope at or above `context`; the fallback theme when there is none.
  static const MovaroThemeData& of(const QWidget* context);
  static bool hasTheme(const QWidget* context);
};

}  // namespace movaro
