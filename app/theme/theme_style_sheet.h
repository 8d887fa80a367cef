#pragma once

#include <QPalette>
#include <QString>

namespace movaro {

struct MovaroThemeData;

// The standard Qt controls dressed by a theme: text fields, tooltips, progress bars, scroll
// areas and selection. A text field shows its error border while its "error" property is true.
QString themeStyleSheet(const MovaroThemeData& theme);
QPalette themePalette(const MovaroThemeData& theme);

}  // namespace movaro
