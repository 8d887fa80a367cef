/*
 * Draws and sizes a rounded button whose label is a child MovaroText placed by hand, while the
 * icon is painted in the button's own paint pass. The action decides the state: setOnPressed makes
 * the button enabled and focusable only when there is an action, and clicked runs it. Size follows
 * height-for-width, from the label wrapped inside the padding and the icon. Resize, label and
 * environment changes re-place the label, and paintEvent puts the icon left of wherever the label
 * ended up. Colours are read from the theme at paint time.
 */
#include "ui/movaro_button.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QResizeEvent>

#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "ui/components_accessibility.h"
#include "ui/focus_ring.h"
#include "ui/icon_painting.h"
#include "ui/movaro_text.h"
#include "ui/system_accessibility.h"

namespace movaro {

namespace {

// Padding, icon side and gap, in px; kMin is the smallest side of any button.
constexpr int kPadH = 16;
constexpr int kPadV = 11;
constexpr int kIcon = 18;
constexpr int kIconGap = 8;
constexpr int kMin = 44;
constexpr double kRadius = 10;

}  // namespace

MovaroButton::MovaroButton(QString label, std::function<void()> onPressed, QIcon icon, bool destructive, bool filled,
                           QWidget* parent)
    : QAbstractButton(parent), destructive_(destructive), filled_(filled) {
  ensureComponentAccessibility();
  focus_ring::ensureWatching();
  setText(label);
  setIcon(icon);
  label_ = new MovaroText(std::move(label),
                          [this](const QWidget* w) {
                            return MovaroThemeScope::of(w).textTheme.labelLarge.withColor(foregroundColor());
                          },
                          this);
  label_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  // Clicks pass through the label to the button under it.
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // With a fixed vertical policy, layouts take the height from heightForWidth instead of
  // stretching it.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setAttribute(Qt::WA_Hover);
  // An empty function leaves the button disabled.
  setOnPressed(std::move(onPressed));
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (onPressed_) onPressed_();
  });
}

void MovaroButton::setOnPressed(std::function<void()> onPressed) {
  onPressed_ = std::move(onPressed);
  const bool enabled = static_cast<bool>(onPressed_);
  setEnabled(enabled);
  // A button with no action is also left out of the Tab order.
  setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
  setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

void MovaroButton::setLabel(const QString& label) {
  setText(label);
  label_->setText(label);
  updateGeometry();
  // Placed now, because a resize may not follow when the size stays the same.
  placeLabel();
}

QColor MovaroButton::contentColor() const {
  const MovaroColors c = MovaroColors::of(this);
  const QColor tone = destructive_ ? c.danger : c.accent;
  if (!filled_) return tone;
  // A filled button's content contrasts with its tone: a fixed dark colour on the accent in a dark
  // theme, white otherwise.
  return (!destructive_ && c.isDark) ? QColor::fromRgb(0x152234) : QColor(Qt::white);
}

QColor MovaroButton::backgroundColor() const {
  const MovaroColors c = MovaroColors::of(this);
  // A disabled filled button drops to the neutral fill.
  if (filled_ && isEnabled()) return destructive_ ? c.danger : c.accent;
  return c.fill;
}

QColor MovaroButton::foregroundColor() const {
  return isEnabled() ? contentColor() : MovaroColors::of(this).textMuted;
}

double MovaroButton::contentWidth(double available) const {
  // The width left for the label: 120 available with an icon gives 120 − 32 − 26 = 62.
  const double iconPart = icon().isNull() ? 0 : kIcon + kIconGap;
  return std::max(0.0, available - 2 * kPadH - iconPart);
}

QSize MovaroButton::sizeHint() const {
  // An icon without a label: a square button.
  if (text().isEmpty() && !icon().isNull()) return QSize(kMin, kMin);
  const QSize text = label_->sizeHint();
  const int iconPart = icon().isNull() ? 0 : kIcon + kIconGap;
  // A 60 px label with an icon gives 60 + 26 + 32 + 1 = 119. The extra pixel matches the one
  // placeLabel adds to the label's width.
  const int width = std::max(kMin, text.width() + iconPart + 2 * kPadH + 1);
  // The height is fixed by the layouts, which cap it at this hint: a label wrapped at the
  // current width makes it taller.
  return QSize(width, this->width() > 0 && this->width() < width ? heightForWidth(this->width())
                                                                 : std::max(kMin, std::max(text.height(), icon().isNull() ? 0 : kIcon) + 2 * kPadV));
}

QSize MovaroButton::minimumSizeHint() const { return QSize(kMin, kMin); }

int MovaroButton::heightForWidth(int width) const {
  const int text = label_->heightForWidth(static_cast<int>(contentWidth(width)));
  // A 20 px high label with no icon gives max(44, 20 + 22) = 44; wrapped to 40 px high it gives
  // 62.
  return std::max(kMin, std::max(text, icon().isNull() ? 0 : kIcon) + 2 * kPadV);
}

void MovaroButton::placeLabel() {
  const double available = contentWidth(width());
  // Never wider than the content width, so a long label wraps instead of running into the padding.
  const double textWidth = std::min(available, std::ceil(static_cast<double>(label_->sizeHint().width())) + 1);
  const double iconPart = icon().isNull() ? 0 : kIcon + kIconGap;
  // Icon and text are centred as one group, with the label after the icon: width 200, text 80 and
  // icon part 26 give left = (200 − 80 − 26) / 2 + 26 = 73.
  const double left = (width() - textWidth - iconPart) / 2 + iconPart;
  const int textHeight = label_->heightForWidth(static_cast<int>(textWidth));
  label_->setGeometry(static_cast<int>(std::round(left)), (height() - textHeight) / 2, static_cast<int>(textWidth),
                      textHeight);
}

void MovaroButton::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  // Asks the layout for a new height only when the width changed and the wrapped height no longer
  // matches.
  if (event->oldSize().width() != width() && heightForWidth(width()) != height()) updateGeometry();
  placeLabel();
}

bool MovaroButton::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
    case QEvent::EnabledChange:
      // Hover and enabled changes alter the overlay, and an enabled change also alters the label's
      // colour, so both repaint.
      update();
      label_->update();
      break;
    default:
      // The environment's change event may change the label's size, so the label is placed again.
      if (event->type() == UiEnvironment::changeEventType()) placeLabel();
      break;
  }
  return QAbstractButton::event(event);
}

void MovaroButton::keyPressEvent(QKeyEvent* event) {
  // Return and Enter click the button, as well as Space, which the base class handles.
  // Auto-repeats are accepted but do not click, so holding Return runs the action once.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
    if (!event->isAutoRepeat()) click();
    event->accept();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void MovaroButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(backgroundColor());
  painter.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
  // Overlays only on an enabled button; the focus tint takes the place of the hover and press
  // tint.
  const bool ring = isEnabled() && focus_ring::shows(this);
  if (isEnabled()) {
    QColor overlay;
    if (ring) {
      overlay = withOpacity(MovaroColors::of(this).accent, 0.20);
    } else if (isDown() || underMouse()) {
      overlay = withOpacity(contentColor(), 0.10);
    }
    if (overlay.isValid()) {
      painter.setBrush(overlay);
      painter.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
    }
  }
  // The tint alone vanishes into a filled tone: a ring in the content colour marks where Space
  // and Return will act.
  if (ring) focus_ring::paint(painter, QRectF(rect()).adjusted(2, 2, -2, -2), kRadius - 2, contentColor());
  if (!icon().isNull()) {
    const QRect labelRect = label_->geometry();
    // An icon-only button centres its icon; otherwise the icon sits kIconGap left of where the
    // label was placed.
    const QRectF iconRect(text().isEmpty() ? (width() - kIcon) / 2.0 : labelRect.left() - kIconGap - kIcon,
                          (height() - kIcon) / 2.0, kIcon, kIcon);
    paintTintedIcon(painter, icon(), iconRect, foregroundColor());
  }
}

}  // namespace movaro
