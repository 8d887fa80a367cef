/*
 * Keeps two states in step: `value_`, which the owner sets and which is drawn, and
 * QAbstractButton's checked flag, which is always written back to `value_` under a signal blocker
 * so that no toggled signal fires. A click, a Space/Return/Enter press or a checked state set from
 * outside never changes what is shown; each only reaches `request`, which hands the wanted value
 * to `onChanged`. Only `setValue` moves the shown state, animating `position_` towards 0 or 1, and
 * `paintEvent` draws the track colour and the thumb from that position.
 */
#include "ui/movaro_switch.h"

#include <QKeyEvent>
#include <QPainter>
#include <QSignalBlocker>

#include "theme/movaro_colors.h"
#include "ui/components_accessibility.h"
#include "ui/focus_ring.h"
#include "ui/system_accessibility.h"

namespace movaro {

namespace {

// The track centred in the 56 x 48 box leaves 2.5 px at each side and 8.5 px above and below as
// touch margin.
constexpr QSizeF kTrack{51, 31};
constexpr double kThumbInset = 2;
constexpr std::chrono::milliseconds kThumbDuration{200};

}  // namespace

MovaroSwitch::MovaroSwitch(bool value, std::function<void(bool)> onChanged, QWidget* parent)
    : QAbstractButton(parent), value_(value), onChanged_(std::move(onChanged)), position_(value ? 1.0 : 0.0) {
  ensureComponentAccessibility();
  setCheckable(true);
  {
    // setChecked calls checkStateSet, which finds the flag equal to `value_` and returns, so no
    // request comes from here.
    const QSignalBlocker block(this);
    QAbstractButton::setChecked(value);
  }
  setFocusPolicy(Qt::StrongFocus);
  focus_ring::ensureWatching();
  setCursor(Qt::PointingHandCursor);
  setFixedSize(kBox);
  // nextCheckState does nothing, so the flag has not flipped when this runs and `!value_` is the
  // opposite of what is shown.
  connect(this, &QAbstractButton::clicked, this, [this] { request(!value_); });
}

void MovaroSwitch::setValue(bool value) {
  if (value == value_) return;
  value_ = value;
  {
    const QSignalBlocker block(this);
    QAbstractButton::setChecked(value);
  }
  // Starting from the current position lets a change mid-way turn back smoothly: at 0.4 and set
  // off, the thumb goes from 0.4 to 0 over the full 200 ms.
  const double from = position_;
  const double to = value ? 1.0 : 0.0;
  animation_.start(UiEnvironment::animationClockOf(this), kThumbDuration, [this, from, to](double t) {
    position_ = from + (to - from) * t;
    update();
  });
}

void MovaroSwitch::request(bool value) {
  if (onChanged_) onChanged_(value);
}

// A checked state set from outside becomes a request; the shown state stays with `value`
// until the owner changes it.
void MovaroSwitch::checkStateSet() {
  // Also true for the switch's own blocked setChecked calls, which end here.
  if (isChecked() == value_) return;
  const bool requested = isChecked();
  {
    // The flag goes back to the shown value before the owner is asked, so it never shows a state
    // the owner has not set.
    const QSignalBlocker block(this);
    QAbstractButton::setChecked(value_);
  }
  request(requested);
}

// A click leaves the shown state alone and asks for the opposite (see the constructor).
void MovaroSwitch::nextCheckState() {}

void MovaroSwitch::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) &&
      event->modifiers() == Qt::NoModifier) {
    // Holding the key asks only once; click() emits clicked, which reaches `request`.
    if (!event->isAutoRepeat()) click();
    event->accept();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void MovaroSwitch::keyReleaseEvent(QKeyEvent* event) {
  // The click already came with the press, so the release is kept from the base class's own Space
  // handling.
  if (event->key() == Qt::Key_Space) {
    event->accept();
    return;
  }
  QAbstractButton::keyReleaseEvent(event);
}

void MovaroSwitch::focusInEvent(QFocusEvent* event) {
  QAbstractButton::focusInEvent(event);
  update();
}

void MovaroSwitch::focusOutEvent(QFocusEvent* event) {
  QAbstractButton::focusOutEvent(event);
  update();
}

void MovaroSwitch::paintEvent(QPaintEvent*) {
  const MovaroColors colors = MovaroColors::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (focus_ring::shows(this)) focus_ring::paint(painter, QRectF(rect()), 12.75, colors.accent, 1.5);
  const QRectF track(QPointF((width() - kTrack.width()) / 2, (height() - kTrack.height()) / 2), kTrack);
  painter.setPen(Qt::NoPen);
  painter.setBrush(lerpColor(colors.fill, colors.success, position_));
  painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const double d = track.height() - 2 * kThumbInset;
  // The thumb (27 px across) travels 51 - 4 - 27 = 20 px, from 2 px inside the left end at 0 to 22
  // px at 1.
  const double x = track.left() + kThumbInset + (track.width() - 2 * kThumbInset - d) * position_;
  const QRectF thumb(x, track.top() + kThumbInset, d, d);
  // A faint shadow 1.5 px below the thumb.
  painter.setBrush(QColor(0, 0, 0, 30));
  painter.drawEllipse(thumb.translated(0, 1.5));
  painter.setBrush(Qt::white);
  painter.drawEllipse(thumb);
}

}  // namespace movaro
