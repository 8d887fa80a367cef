/*
 * Lays out and paints a segmented choice: a rounded track holding one button cell per label, side
 * by side when the width gives every cell its text-scaled minimum, else stacked one cell per row.
 * MovaroSegmentBase measures through cellRects, which puts on each cell the label shown at that
 * width (short ones when the long ones do not all fit) and asks the cell's heightForWidth;
 * heightForWidth then restores the labels of the current width, and relayout places the cells.
 * Each cell fades its selected decoration in or out and repaints on focus changes. A click only
 * reports its index through onChanged; the selection moves when the owner calls setSelectedIndex.
 */
#include "ui/movaro_segment.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QResizeEvent>

#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "ui/components_accessibility.h"
#include "ui/focus_ring.h"
#include "ui/movaro_fit_label.h"
#include "ui/system_accessibility.h"

namespace movaro {

namespace {

// Track padding surrounds the cells, the gap separates neighbours, and no cell is ever shorter
// than kCellMinHeight.
constexpr double kTrackPad = 3;
constexpr double kCellGap = 3;
constexpr double kCellMinHeight = 44;
constexpr double kCellPadV = 8;
constexpr double kCellRadius = 8;
constexpr double kTrackRadius = 11;
constexpr std::chrono::milliseconds kDecorationDuration{160};

// Also used by labelsAt to measure fit, so a label is measured with the weight it will be drawn
// in: 600 or 500 when selected (600 under high contrast), 400 otherwise.
MovaroTextStyle cellStyle(const QWidget* w, bool selected) {
  const MovaroColors c = MovaroColors::of(w);
  const bool contrast = UiEnvironment::accessibilityOf(w).highContrast();
  const MovaroTextStyle base = MovaroThemeScope::of(w).textTheme.labelLarge;
  return selected ? base.withColor(c.text).withWeight(contrast ? 600 : 500) : base.withColor(c.textMuted).withWeight(400);
}

}  // namespace

MovaroSegmentCell::MovaroSegmentCell(QString label, QWidget* parent) : QAbstractButton(parent) {
  ensureComponentAccessibility();
  setText(label);
  label_ = new MovaroFitLabel(std::move(label), std::nullopt, Qt::AlignHCenter | Qt::AlignVCenter, this);
  // The resolver reads selected_ each time it runs, so the label follows the cell's state without
  // a new style being set.
  label_->setStyleResolver([this](const QWidget* w) { return cellStyle(w, selected_); });
  // Presses pass through the label to the button underneath.
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
}

void MovaroSegmentCell::setSelected(bool selected) {
  // Repeating the current state would restart the fade, so it is ignored.
  if (selected == selected_) return;
  selected_ = selected;
  // Starting from the current decoration lets a reversal continue mid-fade: at 0.4, deselecting
  // animates 0.4 to 0 over the full duration.
  const double from = decoration_;
  const double to = selected ? 1.0 : 0.0;
  animation_.start(UiEnvironment::animationClockOf(this), kDecorationDuration, [this, from, to](double t) {
    decoration_ = from + (to - from) * t;
    update();
  });
  label_->update();
}

void MovaroSegmentCell::setCompact(bool compact) {
  // padH depends on compact_, so the size hints change.
  compact_ = compact;
  updateGeometry();
}

void MovaroSegmentCell::setLabel(const QString& label) {
  // The button's text and the visible label are kept equal.
  setText(label);
  label_->setText(label);
}

QSize MovaroSegmentCell::sizeHint() const {
  const QSize text = label_->sizeHint();
  // For example, a 60x20 label with padH 12 gives 84 wide and max(44, 36) = 44 high.
  return QSize(static_cast<int>(text.width() + 2 * padH()),
               static_cast<int>(std::max(kCellMinHeight, text.height() + 2 * kCellPadV)));
}

QSize MovaroSegmentCell::minimumSizeHint() const { return QSize(static_cast<int>(2 * padH()), kCellMinHeight); }

int MovaroSegmentCell::heightForWidth(int width) const {
  // A width narrower than both paddings measures the label at width 0.
  const int text = label_->heightForWidth(static_cast<int>(std::max(0.0, width - 2 * padH())));
  return static_cast<int>(std::max(kCellMinHeight, text + 2 * kCellPadV));
}

void MovaroSegmentCell::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  // The label fills the cell inside its padding; each size is clamped at 0 for tiny cells.
  label_->setGeometry(QRectF(padH(), kCellPadV, std::max(0.0, width() - 2 * padH()),
                             std::max(0.0, height() - 2 * kCellPadV))
                          .toAlignedRect());
}

void MovaroSegmentCell::keyPressEvent(QKeyEvent* event) {
  // Return or Enter without modifiers clicks; an auto-repeat is accepted but does not click, so
  // holding the key clicks once.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
    if (!event->isAutoRepeat()) click();
    event->accept();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

bool MovaroSegmentCell::event(QEvent* event) {
  // The focus fill and ring are drawn in paintEvent, so gaining or losing focus needs a repaint.
  if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) update();
  return QAbstractButton::event(event);
}

void MovaroSegmentCell::paintEvent(QPaintEvent*) {
  const MovaroColors c = MovaroColors::of(this);
  const SystemAccessibility& a = UiEnvironment::accessibilityOf(this);
  const bool ios = MovaroThemeScope::of(this).platform == TargetPlatform::iOS;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect());
  // All decoration layers are drawn at an opacity equal to decoration_, so they fade together.
  if (decoration_ > 0) {
    painter.setOpacity(decoration_);
    if (!c.isDark && !a.highContrast()) {
      // A faint shadow, 1 down with a blur of 3, inside the track's padding.
      painter.setPen(Qt::NoPen);
      // Three overlapping rounded rects, each grown by i/2 and shifted down by 1, each at alpha
      // int(255 * 0.05 / 3) = 4, stack darker towards the centre.
      for (int i = 3; i >= 1; --i) {
        painter.setBrush(QColor(0, 0, 0, static_cast<int>(255 * 0.05 / 3)));
        painter.drawRoundedRect(r.adjusted(-i / 2.0, 1 - i / 2.0, i / 2.0, 1 + i / 2.0), kCellRadius + i / 2.0,
                                kCellRadius + i / 2.0);
      }
    }
    // The gradient with a light outline is drawn only on iOS when neither high contrast nor
    // accessible navigation is on; every other case gets a flat fill.
    if (ios && !a.highContrast() && !a.accessibleNavigation()) {
      QLinearGradient gradient(r.topLeft(), r.bottomLeft());
      gradient.setColorAt(0, c.isDark ? QColor::fromRgb(0x515B69) : QColor(Qt::white));
      gradient.setColorAt(1, c.isDark ? QColor::fromRgb(0x414955) : QColor::fromRgb(0xF7FAFF));
      painter.setBrush(gradient);
      painter.setPen(QPen(withOpacity(Qt::white, c.isDark ? 0.18 : 0.76), 1));
      // Inset by half the 1-pixel pen so the outline stays inside the cell.
      painter.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), kCellRadius, kCellRadius);
    } else {
      painter.setPen(Qt::NoPen);
      painter.setBrush(c.isDark ? QColor::fromRgb(0x454D59) : c.surface);
      painter.drawRoundedRect(r, kCellRadius, kCellRadius);
    }
    if (a.highContrast()) {
      painter.setPen(QPen(c.accent, 1.5));
      painter.setBrush(Qt::NoBrush);
      // The inset of 0.75 is half the 1.5 pen width.
      painter.drawRoundedRect(r.adjusted(0.75, 0.75, -0.75, -0.75), kCellRadius, kCellRadius);
    }
    // The focus fill and ring below are drawn at full opacity.
    painter.setOpacity(1);
  }
  // Focus is shown independently of selection, over any decoration.
  if (focus_ring::shows(this)) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(c.accent, 0.16));
    painter.drawRoundedRect(r, kCellRadius, kCellRadius);
    focus_ring::paint(painter, r, kCellRadius, c.accent);
  }
}

// Cells are created in label order and capture their index; the selected cell starts at decoration
// 0 and fades in. A selected index matching no cell leaves every cell unselected.
MovaroSegmentBase::MovaroSegmentBase(QStringList labels, int selected, std::function<void(int)> onChanged,
                                     bool compact, QList<std::optional<QString>> shortLabels, QWidget* parent)
    : QWidget(parent),
      labels_(std::move(labels)),
      shortLabels_(std::move(shortLabels)),
      selected_(selected),
      onChanged_(std::move(onChanged)),
      compact_(compact) {
  for (int i = 0; i < labels_.size(); ++i) {
    auto* cell = new MovaroSegmentCell(labels_.at(i), this);
    cell->setCompact(compact_);
    cell->setSelected(i == selected_);
    connect(cell, &QAbstractButton::clicked, this, [this, i] {
      if (onChanged_) onChanged_(i);
    });
    cells_.append(cell);
  }
  // Fixed vertical policy plus height-for-width: layouts give the height this widget asks for at
  // its width.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void MovaroSegmentBase::setSelectedIndex(int index) {
  // No range check: an index matching no cell unselects every cell.
  selected_ = index;
  for (int i = 0; i < cells_.size(); ++i) cells_.at(i)->setSelected(i == index);
}

bool MovaroSegmentBase::isHorizontalAt(std::optional<double> width) const {
  if (!width) return true;
  // For example, 3 cells at text scale 1.5 need at least 3 * 76 * 1.5 = 342.
  return *width >= count() * kMinCellWidth * UiEnvironment::textScaleOf(this);
}

QStringList MovaroSegmentBase::labelsAt(std::optional<double> width) const {
  const bool anyShort = std::any_of(shortLabels_.begin(), shortLabels_.end(), [](const auto& s) { return s.has_value(); });
  // Short labels are considered only when some exist, the width is known and the cells sit side by
  // side.
  if (!anyShort || !width || !isHorizontalAt(width)) return labels_;
  const int n = count();
  // 16 and 24 are twice padH. For width 300 and 3 cells: (300 - 6 - 6) / 3 = 96 per cell, 72 for
  // text when not compact.
  const double cellText = (*width - 2 * kTrackPad - kCellGap * (n - 1)) / n - (compact_ ? 16 : 24);
  bool allFit = true;
  for (int i = 0; i < n && allFit; ++i) {
    // Stops at the first label that does not fit.
    allFit = movaroFitsOneLine(this, labels_.at(i), cellStyle(this, i == selected_), cellText);
  }
  if (allFit) return labels_;
  QStringList out = labels_;
  for (int i = 0; i < n; ++i) {
    // value() yields an empty optional past the list's end, so cells without a short label keep
    // the long one.
    if (shortLabels_.value(i)) out[i] = *shortLabels_.value(i);
  }
  return out;
}

QList<QRect> MovaroSegmentBase::cellRects(int width) const {
  QList<QRect> rects;
  const int n = count();
  if (n == 0) return rects;
  const QStringList labels = labelsAt(width);
  // Heights are measured with the labels that will be shown.
  const auto heightOf = [&](int i, double w) {
    // Measuring changes the cells' labels; heightForWidth puts back those of the current width
    // afterwards.
    const_cast<MovaroSegmentCell*>(cells_.at(i))->setLabel(labels.at(i));
    return static_cast<double>(cells_.at(i)->heightForWidth(static_cast<int>(w)));
  };
  if (isHorizontalAt(width)) {
    // At width 300 with 3 cells: each cell 96 wide, lefts at 3, 102 and 201.
    const double cellWidth = (width - 2 * kTrackPad - kCellGap * (n - 1)) / n;
    double rowHeight = kCellMinHeight;
    // Every cell takes the tallest cell's height so the row stays even.
    for (int i = 0; i < n; ++i) rowHeight = std::max(rowHeight, heightOf(i, cellWidth));
    for (int i = 0; i < n; ++i) {
      const double left = kTrackPad + i * (cellWidth + kCellGap);
      rects.append(QRectF(left, kTrackPad, cellWidth, rowHeight).toAlignedRect());
    }
  } else {
    // Stacked cells take the full inner width and each keeps its own height.
    const double cellWidth = width - 2 * kTrackPad;
    double top = kTrackPad;
    for (int i = 0; i < n; ++i) {
      const double h = heightOf(i, cellWidth);
      rects.append(QRectF(kTrackPad, top, cellWidth, h).toAlignedRect());
      top += h + kCellGap;
    }
  }
  return rects;
}

QSize MovaroSegmentBase::sizeHint() const {
  int width = 0;
  // All cells are given the widest cell's width, and the total never falls below count cells at
  // the scaled minimum.
  for (auto* cell : cells_) width = std::max(width, cell->sizeHint().width());
  width = std::max<int>(width * count() + kCellGap * (count() - 1) + 2 * kTrackPad,
                        count() * kMinCellWidth * UiEnvironment::textScaleOf(this));
  // A set maximum width replaces the computed one.
  if (maximumWidth() < QWIDGETSIZE_MAX) width = maximumWidth();
  // The height is fixed by the layouts, which cap it at this hint: it follows the current width.
  return QSize(width, heightForWidth(this->width() > 0 ? this->width() : width));
}

QSize MovaroSegmentBase::minimumSizeHint() const { return QSize(kMinCellWidth, kCellMinHeight + 2 * kTrackPad); }

int MovaroSegmentBase::heightForWidth(int width) const {
  const QList<QRect> rects = cellRects(width);
  // Measuring set the labels for `width`; put back those of the current width.
  const QStringList shown = labelsAt(this->width());
  for (int i = 0; i < count(); ++i) cells_.at(i)->setLabel(shown.at(i));
  if (rects.isEmpty()) return static_cast<int>(2 * kTrackPad);
  // QRect::bottom() is top + height - 1, hence the + 1 before the bottom padding.
  return rects.last().bottom() + 1 + static_cast<int>(kTrackPad);
}

void MovaroSegmentBase::relayout() {
  const QList<QRect> rects = cellRects(width());
  // cellRects at the current width leaves the labels of that width on the cells.
  for (int i = 0; i < rects.size(); ++i) cells_.at(i)->setGeometry(rects.at(i));
  update();
}

void MovaroSegmentBase::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The layout is asked again only when the width changed and the height for it differs, so an
  // unchanged height causes no further layout pass.
  if (event->oldSize().width() != width() && heightForWidth(width()) != height()) updateGeometry();
  relayout();
}

bool MovaroSegmentBase::event(QEvent* event) {
  // On the environment's change event the cells are measured and placed again.
  if (event->type() == UiEnvironment::changeEventType()) relayout();
  return QWidget::event(event);
}

void MovaroSegmentBase::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(MovaroColors::of(this).fill);
  // The track is painted below the cells, which draw their own decoration on top.
  painter.drawRoundedRect(QRectF(rect()), kTrackRadius, kTrackRadius);
}

}  // namespace movaro
