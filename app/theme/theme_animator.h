#pragma once

#include <chrono>

#include "theme/frame_animation.h"
#include "theme/movaro_theme.h"

class QWidget;

namespace movaro {

class Scheduler;

// Moves a theme scope from one theme to another over 200 ms, the palette interpolated
// (MovaroColors::lerp) on every frame.
class ThemeAnimator {
 public:
  static constexpr std::chrono::milliseconds kDuration{200};

  // Applies `initial` to `scope` at once. Without a scheduler every change is immediate.
  ThemeAnimator(QWidget* scope, Scheduler* scheduler, const MovaroThemeData& initial);

  void setTheme(const MovaroThemeData& theme);
  const MovaroThemeData& target() const { return target_; }
  bool isAnimating() const { return animation_.isRunning(); }

 private:
  QWidget* scope_;
  Scheduler* scheduler_;
  MovaroThemeData target_;
  MovaroThemeData shown_;
  FrameAnimation animation_;
};

}  // namespace movaro
