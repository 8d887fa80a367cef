/*
 * Drives a theme scope towards a target theme. setTheme records the target and, when the palettes
 * differ, starts a frame animation. Each frame rebuilds the shown theme from interpolated colours
 * and applies it to the scope, and the last frame makes shown_ equal target_.
 */
#include "theme/theme_animator.h"

#include "theme/theme_scope.h"

namespace movaro {

ThemeAnimator::ThemeAnimator(QWidget* scope, Scheduler* scheduler, const MovaroThemeData& initial)
    : scope_(scope), scheduler_(scheduler), target_(initial), shown_(initial) {
  MovaroThemeScope::apply(scope_, initial);
}

void ThemeAnimator::setTheme(const MovaroThemeData& theme) {
  if (theme == target_) return;
  const MovaroColors from = MovaroColors::ofTheme(shown_);
  const MovaroColors to = MovaroColors::ofTheme(theme);
  target_ = theme;
  // When the palettes match, the new theme is applied at once, and any running animation stops so
  // its frames cannot overwrite it.
  if (from == to) {
    animation_.stop();
    shown_ = theme;
    MovaroThemeScope::apply(scope_, theme);
    return;
  }
  animation_.start(scheduler_, kDuration, [this, from, to](double t) {
    const bool wasDark = shown_.brightness() == Brightness::dark;
    if (t >= 1.0) {
      shown_ = target_;
    } else {
      shown_ = MovaroTheme::make(from.lerp(&to, t)).withFontFallback(target_.fontFamilyFallback);
      shown_.platform = target_.platform;
    }
    // Restyling the standard controls is costly: only when the brightness flips and at the end.
    const bool restyle = t >= 1.0 || wasDark != (shown_.brightness() == Brightness::dark);
    MovaroThemeScope::apply(scope_, shown_, restyle);
  });
}

}  // namespace movaro
