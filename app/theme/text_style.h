#pragma once

#include <optional>

#include <QColor>
#include <QFont>
#include <QStringList>

namespace movaro {

// One text style of the type scale. Unset fields inherit from the style it is merged over.
struct MovaroTextStyle {
  std::optional<double> fontSize;       // logical pixels
  std::optional<double> height;         // line height as a multiple of the size
  std::optional<int> weight;            // 100..900
  std::optional<QColor> color;
  std::optional<double> letterSpacing;  // logical pixels
  std::optional<QStringList> fontFamilyFallback;

  bool operator==(const MovaroTextStyle&) const = default;

  // `other`'s set fields over this style's.
  MovaroTextStyle merge(const MovaroTextStyle& other) const;

  // The font of this style: the platform's default family followed by the fallback list,
  // the size scaled by `textScale`.
  QFont font(double textScale = 1.0) const;
  // Pixel distance between baselines of two lines at `textScale`.
  double lineHeight(double textScale = 1.0) const;

  MovaroTextStyle withColor(const QColor& c) const {
    MovaroTextStyle s = *this;
    s.color = c;
    return s;
  }
  MovaroTextStyle withWeight(int w) const {
    MovaroTextStyle s = *this;
    s.weight = w;
    return s;
  }
};

// The toolkit's fifteen text roles.
struct MovaroTextTheme {
  MovaroTextStyle displayLarge, displayMedium, displaySmall;
  MovaroTextStyle headlineLarge, headlineMedium, headlineSmall;
  MovaroTextStyle titleLarge, titleMedium, titleSmall;
  MovaroTextStyle bodyLarge, bodyMedium, bodySmall;
  MovaroTextStyle labelLarge, labelMedium, labelSmall;

  bool operator==(const MovaroTextTheme&) const = default;

  // The toolkit's default scale (sizes, line heights, weights, letter spacing; no colours).
  static MovaroTextTheme defaults();
  // Body, title and label styles take `bodyColor`; display and headline styles `displayColor`.
  MovaroTextTheme apply(const QColor& bodyColor, const QColor& displayColor) const;
  // Every style with the given fallback font list.
  MovaroTextTheme withFontFallback(const QStringList& fallback) const;
};

}  // namespace movaro
