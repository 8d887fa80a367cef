#pragma once

#include <QIcon>
#include <QPixmap>

namespace movaro::runner {

// "MenuBarIcon": the brand mark as a monochrome template image for the menu bar, 18 points
// square, drawn at 18 and 36 pixels.
QIcon menuBarIcon();

// A template's disabled pixmap: the menu bar draws a disabled button's image faded, which a
// style's generated disabled pixmap does not do for black.
QPixmap dimmedTemplate(const QPixmap& pixmap);

}  // namespace movaro::runner
