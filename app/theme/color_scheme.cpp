/*
 * Derives a full set of colour roles from one seed colour. The seed's hue and saturation give six
 * tonal palettes, and each role takes one tone of one palette, with a different tone for light and
 * dark. Only the error palette ignores the seed.
 */
#include "theme/color_scheme.h"

#include <algorithm>

namespace movaro {

namespace {

// A tonal palette: one hue and saturation at lightness tones 0 (black) to 100 (white).
struct Tones {
  double hue;  // 0..1
  double saturation;
  // Tones outside 0..100 are clamped; tone 40 becomes lightness 0.4, and tone 100 gives white.
  QColor at(int tone) const {
    return QColor::fromHslF(static_cast<float>(hue), static_cast<float>(saturation),
                            static_cast<float>(std::clamp(tone, 0, 100) / 100.0));
  }
};

double shiftHue(double hue, double degrees) {
  // Wraps the result into 0..1: hue 0.9 shifted by 60 degrees is 1.067, stored as 0.067.
  double h = hue + degrees / 360.0;
  while (h >= 1.0) h -= 1.0;
  while (h < 0.0) h += 1.0;
  return h;
}

}  // namespace

MovaroColorScheme MovaroColorScheme::fromSeed(const QColor& seed, Brightness brightness) {
  const QColor hsl = seed.toHsl();
  // Qt reports hue -1 for greys, so an achromatic seed uses hue 0.
  const double hue = std::max(0.0, static_cast<double>(hsl.hslHueF()));
  // Saturation has a floor of 0.48: a seed at 0.3 gives primary 0.48, secondary 0.16, tertiary
  // 0.24 and neutral 0.08.
  const double sat = std::max(static_cast<double>(hsl.hslSaturationF()), 0.48);
  const Tones primary{hue, sat};
  const Tones secondary{hue, sat / 3.0};
  const Tones tertiary{shiftHue(hue, 60), sat / 2.0};
  const Tones neutral{hue, std::min(sat, 0.08)};
  const Tones neutralVariant{hue, std::min(sat, 0.16)};
  const Tones error{shiftHue(0, 5), 0.75};

  const bool dark = brightness == Brightness::dark;
  const auto pick = [dark](const Tones& t, int lightTone, int darkTone) { return t.at(dark ? darkTone : lightTone); };

  MovaroColorScheme s;
  s.brightness = brightness;
  // Each role and its on-role sit far apart in tone: primary 40 with onPrimary 100 in light, and
  // 80 with 20 in dark.
  s.primary = pick(primary, 40, 80);
  s.onPrimary = pick(primary, 100, 20);
  s.primaryContainer = pick(primary, 90, 30);
  s.onPrimaryContainer = pick(primary, 10, 90);
  s.secondary = pick(secondary, 40, 80);
  s.onSecondary = pick(secondary, 100, 20);
  s.secondaryContainer = pick(secondary, 90, 30);
  s.onSecondaryContainer = pick(secondary, 10, 90);
  s.tertiary = pick(tertiary, 40, 80);
  s.onTertiary = pick(tertiary, 100, 20);
  s.tertiaryContainer = pick(tertiary, 90, 30);
  s.onTertiaryContainer = pick(tertiary, 10, 90);
  s.error = pick(error, 40, 80);
  s.onError = pick(error, 100, 20);
  s.errorContainer = pick(error, 90, 30);
  s.onErrorContainer = pick(error, 10, 90);
  s.surface = pick(neutral, 98, 6);
  s.onSurface = pick(neutral, 10, 90);
  s.surfaceVariant = pick(neutralVariant, 90, 30);
  s.onSurfaceVariant = pick(neutralVariant, 30, 80);
  s.outline = pick(neutralVariant, 50, 60);
  s.outlineVariant = pick(neutralVariant, 80, 30);
  s.shadow = Qt::black;
  s.scrim = Qt::black;
  s.inverseSurface = pick(neutral, 20, 90);
  s.onInverseSurface = pick(neutral, 95, 20);
  s.inversePrimary = pick(primary, 80, 40);
  return s;
}

}  // namespace movaro
