#pragma once

#include <QColor>
#include <QRectF>

class QPainter;
class QWidget;

namespace movaro::focus_ring {

// Whether the keyboard leads: a Tab, a shortcut or any other key shows where the focus is; a
// mouse press hides it, also where the focus went because of what the click did (a control that
// went busy or away hands its focus on). Every focusable control draws its ring only then.
bool keyboardLeads();

// Whether `widget` has the focus and shows it.
bool shows(const QWidget* widget);

// Watches the application's input once; every focusable control calls it when it is made.
void ensureWatching();

// The ring every control draws: `width` px (2 unless the control says otherwise) in `colour`,
// inside `box`.
void paint(QPainter& painter, const QRectF& box, double radius, const QColor& colour, double width = 2);

}  // namespace movaro::focus_ring
