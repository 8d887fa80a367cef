/*
 * Lays out a settings row by hand. measure computes rectangles for the icon tile, title, value,
 * trailing widget or chevron, and the row height, at a width; layoutFor caches the last two
 * widths; placeChildren moves the children there. Height follows width through heightForWidth, and
 * anything that can change a measure clears the cache first. A tap comes from a left click
 * released inside the row or from Space, Return or Enter, and only when a callback is given. Tile,
 * chevron, hover tint and focus ring are painted here; the texts and the trailing widget paint
 * themselves.
 */
#include "ui/movaro_row.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>

#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "ui/components_accessibility.h"
#include "ui/focus_ring.h"
#include "ui/icon_painting.h"
#include "ui/movaro_card.h"
#include "ui/movaro_text.h"
#include "ui/system_accessibility.h"

namespace movaro {

namespace {

// Metrics in logical pixels: padding, minimum height, icon tile edge, gap between parts, chevron
// box, and the width below which the value stacks.
constexpr double kPadH = 16;
constexpr double kPadV = 10;
constexpr double kMinHeight = 54;
constexpr double kTile = 30;
constexpr double kGap = 12;
constexpr double kChevron = 14;
constexpr double kStackWidth = 340;

}  // namespace

MovaroRow::MovaroRow(QString title, std::optional<QString> value, QIcon icon, std::function<void()> onTap,
                     QWidget* trailing, bool destructive, QWidget* parent)
    : QWidget(parent), icon_(std::move(icon)), onTap_(std::move(onTap)), trailing_(trailing), destructive_(destructive) {
  ensureComponentAccessibility();
  title_ = new MovaroText(std::move(title),
                          [this](const QWidget* w) {
                            const MovaroColors c = MovaroColors::of(w);
                            // The style is resolved when the text is styled, so a theme change
                            // recolours the title. Destructive rows use the danger colour.
                            return MovaroThemeScope::of(w).textTheme.bodyMedium.withColor(destructive_ ? c.danger : c.text);
                          },
                          this);
  value_ = new MovaroText(value.value_or(QString()),
                          [](const QWidget* w) {
                            return MovaroThemeScope::of(w).textTheme.bodyMedium.withColor(MovaroColors::of(w).textMuted);
                          },
                          this);
  value_->setVisible(value.has_value());
  for (QWidget* text : {static_cast<QWidget*>(title_), static_cast<QWidget*>(value_)}) {
    // Clicks pass through the texts, so the whole row is one tap target.
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // Made a child so the row can place it in measure's trailing slot.
  if (trailing_) trailing_->setParent(this);
  if (onTap_) {
    // Only tappable rows take focus, show the hand cursor and receive hover events for the tint.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
  }
  // Never shorter than its height at the width it gets, which layouts ask for; the hint is only
  // the height at the width it had, and a minimum taken from it would outlast a wider window.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void MovaroRow::setTitle(const QString& title) {
  title_->setText(title);
  forgetMeasures();
  updateGeometry();
  placeChildren();
}

void MovaroRow::setValue(const std::optional<QString>& value) {
  value_->setText(value.value_or(QString()));
  value_->setVisible(value.has_value());
  forgetMeasures();
  updateGeometry();
  placeChildren();
}

QString MovaroRow::title() const { return title_->text(); }

std::optional<QString> MovaroRow::value() const {
  if (value_->isHidden()) return std::nullopt;
  return value_->text();
}

void MovaroRow::tap() {
  if (onTap_) onTap_();
}

bool MovaroRow::isStackedAt(double width) const {
  // Stacks below 340 wide, or when the text scale takes a 14-point size past 19, that is at any
  // scale above about 1.357.
  return width < kStackWidth || 14 * UiEnvironment::textScaleOf(this) > 19;
}

MovaroRow::Geometry MovaroRow::layoutFor(double width) const {
  // A hidden row is not told when its children change, so it measures afresh.
  if (!isVisible()) return measure(width);
  for (const auto& [w, g] : measured_) {
    // Only an exact width match reuses a cached geometry.
    if (w == width) return g;
  }
  const Geometry g = measure(width);
  // At most two widths are kept, and the oldest is dropped first.
  if (measured_.size() >= 2) measured_.removeFirst();
  measured_.append({width, g});
  return g;
}

MovaroRow::Geometry MovaroRow::measure(double width) const {
  Geometry g;
  const bool hasValue = !value_->isHidden();
  const bool stacked = isStackedAt(width);
  double left = kPadH;
  double right = width - kPadH;
  if (!icon_.isNull()) {
    g.tile = QRectF(left, 0, kTile, kTile);
    left += kTile + kGap;
  }
  QSizeF trailingSize;
  if (trailing_) {
    // A widget of a fixed size may give no hint of its own.
    trailingSize = trailing_->sizeHint().expandedTo(trailing_->minimumSize());
    // The trailing widget sits against the right padding, and the text area ends one gap before
    // it.
    g.trailing = QRectF(right - trailingSize.width(), 0, trailingSize.width(), trailingSize.height());
    right -= trailingSize.width() + kGap;
  } else if (onTap_) {
    g.chevron = QRectF(right - kChevron, 0, kChevron, kChevron);
    right -= kChevron + kGap;
  }
  // The text area is clamped at 0 when the tile and trailing parts fill a narrow row.
  const double middle = std::max(0.0, right - left);
  double columnHeight = 0;
  if (stacked) {
    const double titleHeight = title_->heightForWidth(static_cast<int>(middle));
    g.title = QRectF(left, 0, middle, titleHeight);
    columnHeight = titleHeight;
    if (hasValue) {
      const double valueHeight = value_->heightForWidth(static_cast<int>(middle));
      // The value sits 2 pixels under the title, at the title's width.
      g.value = QRectF(left, titleHeight + 2, middle, valueHeight);
      columnHeight += 2 + valueHeight;
    }
  } else {
    double valueWidth = 0;
    // The value gets its natural width plus 1, capped at half the middle. For middle 300 and a
    // hint of 180 it gets 150, leaving the title 300-150-12 = 138.
    if (hasValue) valueWidth = std::min(std::ceil(static_cast<double>(value_->sizeHint().width())) + 1, middle / 2);
    const double titleWidth = std::max(0.0, middle - valueWidth - (hasValue ? kGap : 0));
    g.title = QRectF(left, 0, titleWidth, title_->heightForWidth(static_cast<int>(titleWidth)));
    columnHeight = g.title.height();
    if (hasValue) {
      g.value = QRectF(right - valueWidth, 0, valueWidth, value_->heightForWidth(static_cast<int>(valueWidth)));
    }
  }
  const double content = std::max({columnHeight, g.value.height(), g.tile.height(), g.trailing.height(),
                                   g.chevron.height()});
  // Content plus vertical padding, rounded up, never below 54: a 20-high title gives ceil(20+20) =
  // 40, so the row is 54.
  g.height = std::max(kMinHeight, std::ceil(content + 2 * kPadV));
  const auto centre = [&](QRectF& r) {
    // Null rectangles stand for absent parts and are left where they are.
    if (!r.isNull()) r.moveTop((g.height - r.height()) / 2);
  };
  centre(g.tile);
  centre(g.trailing);
  centre(g.chevron);
  if (stacked) {
    // In stacked mode the title and value are centred together as one block.
    const double top = (g.height - columnHeight) / 2;
    g.title.moveTop(top);
    if (hasValue) g.value.moveTop(top + g.title.height() + 2);
  } else {
    centre(g.title);
    centre(g.value);
  }
  return g;
}

void MovaroRow::placeChildren() {
  const Geometry g = layoutFor(width());
  const bool stacked = isStacked();
  title_->setGeometry(g.title.toAlignedRect());
  value_->setGeometry(g.value.toAlignedRect());
  // Stacked values align left under the title; inline values align right at the row's end.
  value_->setAlignment(stacked ? Qt::AlignLeft | Qt::AlignTop : Qt::AlignRight | Qt::AlignTop);
  if (trailing_) trailing_->setGeometry(g.trailing.toAlignedRect());
  update();
}

QSize MovaroRow::sizeHint() const {
  // The height is fixed by the layouts, which cap it at this hint: it follows the current width.
  const int w = 420;
  // Before the first resize the width is 0, so a nominal 420 is measured instead.
  return QSize(w, heightForWidth(width() > 0 ? width() : w));
}

QSize MovaroRow::minimumSizeHint() const { return QSize(120, static_cast<int>(kMinHeight)); }

int MovaroRow::heightForWidth(int width) const { return static_cast<int>(layoutFor(width).height); }

void MovaroRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The layout is asked again only when a width change alters the height, so settling at the
  // height it already has does not loop.
  if (event->oldSize().width() != width() && heightForWidth(width()) != height()) updateGeometry();
  placeChildren();
}

bool MovaroRow::event(QEvent* event) {
  switch (event->type()) {
    // A child grew or shrank (a text, the trailing widget): the layout around takes the new
    // height now, and the children are placed for it.
    case QEvent::LayoutRequest:
      forgetMeasures();
      updateGeometry();
      placeChildren();
      break;
    // What the measures depend on: fonts, style, the tree the row is in.
    case QEvent::FontChange:
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ParentChange:
    case QEvent::LayoutDirectionChange:
    case QEvent::ChildAdded:
    case QEvent::ChildRemoved:
    case QEvent::Show:
      // These only drop the cache; the next layout or paint measures afresh.
      forgetMeasures();
      break;
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
    case QEvent::FocusIn:
    case QEvent::FocusOut:
      update();
      break;
    default:
      // An environment change such as text scale can alter stacking and sizes, so the children are
      // placed again.
      if (event->type() == UiEnvironment::changeEventType()) {
        forgetMeasures();
        placeChildren();
      }
      break;
  }
  return QWidget::event(event);
}

void MovaroRow::mousePressEvent(QMouseEvent* event) {
  if (onTap_ && event->button() == Qt::LeftButton) {
    // A press only arms the tap; the release completes it.
    pressed_ = true;
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void MovaroRow::mouseReleaseEvent(QMouseEvent* event) {
  if (onTap_ && pressed_ && event->button() == Qt::LeftButton) {
    pressed_ = false;
    // Releasing outside the row cancels the tap.
    if (rect().contains(event->position().toPoint())) tap();
    event->accept();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void MovaroRow::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (onTap_ && (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) &&
      event->modifiers() == Qt::NoModifier) {
    // Auto-repeats are accepted but ignored, so holding a key taps once.
    if (!event->isAutoRepeat()) tap();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MovaroRow::paintEvent(QPaintEvent*) {
  const MovaroColors c = MovaroColors::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (onTap_) {
    const bool ring = focus_ring::shows(this);
    QColor tint;
    if (ring) {
      // The focus tint wins over the hover tint.
      tint = withOpacity(c.accent, 0.12);
    } else if (underMouse()) {
      tint = withOpacity(c.fill, 0.55);
    }
    if (tint.isValid()) {
      painter.save();
      // Clipped to the enclosing card so a tint on the first or last row keeps the card's rounded
      // corners.
      MovaroCard::clipToEnclosingCard(painter, this);
      painter.fillRect(rect(), tint);
      painter.restore();
    }
    // The ring is inset 2 pixels with a corner radius of 8.
    if (ring) focus_ring::paint(painter, QRectF(rect()).adjusted(2, 2, -2, -2), 8, c.accent);
  }
  const Geometry g = layoutFor(width());
  if (!icon_.isNull()) {
    const QColor tone = destructive_ ? c.danger : c.accent;
    painter.setPen(Qt::NoPen);
    // The tile tint is stronger on dark themes, 0.14 against 0.08.
    painter.setBrush(withOpacity(tone, c.isDark ? 0.14 : 0.08));
    painter.drawRoundedRect(g.tile, 8, 8);
    // An 18x18 glyph centred in the 30x30 tile.
    const QRectF glyph(g.tile.center() - QPointF(9, 9), QSizeF(18, 18));
    paintTintedIcon(painter, icon_, glyph, tone);
  }
  if (!trailing_ && onTap_) paintChevronRightGlyph(painter, g.chevron, c.textMuted);
}

}  // namespace movaro
