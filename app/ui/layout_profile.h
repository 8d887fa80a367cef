#pragma once

#include <QMarginsF>

#include "ui/movaro_platform.h"

class QWidget;

namespace movaro {

enum class TargetPlatform;

// The facts of the current window and the layout rules derived from them. Made afresh on
// every build; all bounds are inclusive and in logical pixels.
struct LayoutProfile {
  MovaroPlatform platform = MovaroPlatform::macos;
  double width = 0;
  double height = 0;

  // The profile of the window `context` belongs to, the platform taken from its theme.
  static LayoutProfile resolve(const QWidget* context);
  static MovaroPlatform platformOf(TargetPlatform target);

  bool desktop() const;
  bool tablet() const;
  bool persistentSidebar() const;
  // Left, top, right, bottom.
  QMarginsF contentPadding() const;
  double maxContentWidth() const;
};

}  // namespace movaro
