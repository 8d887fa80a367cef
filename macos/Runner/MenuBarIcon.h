#pragma once

#include <QIcon>

namespace movaro::runner {

// "MenuBarIcon": the brand mark as a monochrome template image for the menu bar, 18 points
// square, drawn at 18 and 36 pixels.
QIcon menuBarIcon();

}  // namespace movaro::runner
