/*
 * Turns a window and its theme's platform into layout rules. resolve reads the window size and the
 * theme's target platform, and the predicates and paddings derive their thresholds from those
 * three values. Platform names and values convert through one shared table.
 */
#include "ui/layout_profile.h"

#include <array>

#include <QWidget>

#include "core/model/enum_names.h"
#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"

namespace movaro {

namespace {

// Both conversions read this one table, so a name read back gives the value it was made from.
constexpr std::array<const char*, 4> kPlatformNames{"android", "ios", "macos", "windows"};

}  // namespace

QString toName(MovaroPlatform platform) { return enum_names::nameOf(kPlatformNames, platform); }

std::optional<MovaroPlatform> movaroPlatformFromName(const QString& name) {
  return enum_names::valueOf<MovaroPlatform>(kPlatformNames, name);
}

MovaroPlatform LayoutProfile::platformOf(TargetPlatform target) {
  switch (target) {
    case TargetPlatform::iOS:
      return MovaroPlatform::ios;
    case TargetPlatform::macOS:
      return MovaroPlatform::macos;
    case TargetPlatform::windows:
      return MovaroPlatform::windows;
    // Any other target falls to android.
    default:
      return MovaroPlatform::android;
  }
}

LayoutProfile LayoutProfile::resolve(const QWidget* context) {
  // The size is the top-level window's, not the context's, so every widget in a window gets the
  // same profile.
  const QWidget* window = context->window();
  return LayoutProfile{platformOf(MovaroThemeScope::of(context).platform), static_cast<double>(window->width()),
                       static_cast<double>(window->height())};
}

bool LayoutProfile::desktop() const {
  return platform == MovaroPlatform::macos || platform == MovaroPlatform::windows;
}

// Both sides must be at least 600, so an 850 by 400 window on a phone is not a tablet.
bool LayoutProfile::tablet() const { return !desktop() && width >= 600 && height >= 600; }

bool LayoutProfile::persistentSidebar() const { return desktop() && width >= 680; }

QMarginsF LayoutProfile::contentPadding() const {
  if (desktop()) {
    // Side padding steps with width: 1000 wide gives 38, 700 gives 24, 500 gives 18.
    const double side = width >= 900 ? 38 : width >= 680 ? 24 : 18;
    return QMarginsF(side, 28, side, 32);
  }
  const double side = tablet() ? 28 : 20;
  return QMarginsF(side, 22, side, 24);
}

double LayoutProfile::maxContentWidth() const {
  if (desktop()) return 760;
  // A wide Android window in landscape, such as 1200 by 800, gets 1080; a 900 by 1200 one falls
  // through to 680 if it is a tablet.
  if (platform == MovaroPlatform::android && width >= 900 && width > height) return 1080;
  if (tablet() || platform == MovaroPlatform::ios) return 680;
  return 620;
}

}  // namespace movaro
