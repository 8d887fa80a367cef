/*
 * Draws a frameless icon button. paintEvent lays down the hover or focus highlight and the focus
 * ring, then hands over to paintIcon, which each subclass must supply. The Highlight value picks a
 * circle or a rounded square for both layers.
 */
#include "ui/quiet_icon_button.h"

#include <QKeyEvent>
#include <QPainter>

#include "theme/movaro_colors.h"
#include "ui/focus_ring.h"

namespace movaro {

QuietIconButton::QuietIconButton(QWidget* parent, Highlight highlight)
    : QAbstractButton(parent), highlight_(highlight) {
  setFixedSize(44, 44);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  focus_ring::ensureWatching();
}

void QuietIconButton::paintEvent(QPaintEvent*) {
  const MovaroColors c = MovaroColors::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool ring = focus_ring::shows(this);
  // Focus takes precedence over hover: while the ring shows, the fill uses the accent tint even
  // with the mouse over the button.
  if (ring || underMouse()) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(ring ? withOpacity(c.accent, 0.16) : withOpacity(c.fill, 0.8));
    if (highlight_ == Highlight::round) {
      // In the 44 px box, an inset of 4 leaves a 36 px circle and an inset of 6 leaves a 32 px
      // square with 8 px corners.
      painter.drawEllipse(QRectF(rect()).adjusted(4, 4, -4, -4));
    } else {
      painter.drawRoundedRect(QRectF(rect()).adjusted(6, 6, -6, -6), 8, 8);
    }
  }
  if (ring) {
    if (highlight_ == Highlight::round) {
      // save and restore keep the cleared brush and the 2 px accent pen from reaching paintIcon.
      painter.save();
      painter.setBrush(Qt::NoBrush);
      painter.setPen(QPen(c.accent, 2));
      painter.drawEllipse(QRectF(rect()).adjusted(3, 3, -3, -3));
      painter.restore();
    } else {
      focus_ring::paint(painter, QRectF(rect()).adjusted(2, 2, -2, -2), 10, c.accent);
    }
  }
  paintIcon(painter, c);
}

void QuietIconButton::keyPressEvent(QKeyEvent* event) {
  // Only an unmodified Return or Enter clicks here; any other key, including Space, goes to
  // QAbstractButton.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
    click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

}  // namespace movaro
