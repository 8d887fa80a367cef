#pragma once

#include <QColor>

namespace movaro {

enum class Brightness { light, dark };

// The colour roles of a theme. fromSeed() derives every role from one seed colour by tones
// of its hue (primary), a muted hue (secondary), a shifted hue (tertiary) and near-greys
// (neutral surfaces), the usual seeded tonal scheme.
struct MovaroColorScheme {
  Brightness brightness = Brightness::light;
  QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
  QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  QColor error, onError, errorContainer, onErrorContainer;
  QColor surface, onSurface, surfaceVariant, onSurfaceVariant;
  QColor outline, outlineVariant, shadow, scrim;
  QColor inverseSurface, onInverseSurface, inversePrimary;

  bool operator==(const MovaroColorScheme&) const = default;

  static MovaroColorScheme fromSeed(const QColor& seed, Brightness brightness);
};

}  // namespace movaro
