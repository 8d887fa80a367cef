/*
 * Draws text in a style resolved on every call (the theme's default merged with the resolver's
 * result), laid out by QTextLayout with each line in a slot of the style's line height.
 * Measurements of the current text are cached per font in `measures_`, because layouts ask for
 * sizeHint and heightForWidth again and again; setText compares the old and new answers to decide
 * whether the geometry must be recomputed. Painting and hit-testing both go through placeLines, so
 * the position under the mouse matches what is drawn, and the last shown line of a limited text is
 * drawn elided. The selection is the pair `anchor_`/`cursor_` of text positions, set by mouse
 * drags and the Select All and Copy keys.
 */
#include "ui/movaro_text.h"

#include <cmath>

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>

#include "theme/movaro_colors.h"
#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "ui/components_accessibility.h"
#include "ui/system_accessibility.h"

namespace movaro {

namespace {

// Lays `layout` out at `width` (no limit when negative), line after line at `lineHeight`.
double layoutLines(QTextLayout& layout, double width, double lineHeight) {
  // Each line is centred in its slot: with a line height of 20 and a natural line of 16 the lead
  // is 2. The result is lines times line height, so three lines at 20 give 60.
  QTextOption option;
  // A word longer than the line (a long provider name) breaks rather than overflows.
  option.setWrapMode(width < 0 ? QTextOption::NoWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  double y = 0;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // With a negative width no line width is set, so with NoWrap a line runs to the next
    // separator; singleLineWidth relies on this.
    if (width >= 0) line.setLineWidth(width);
    const double lead = (lineHeight - line.height()) / 2;
    line.setPosition(QPointF(0, y + lead));
    y += lineHeight;
  }
  layout.endLayout();
  return y;
}

// QTextLayout breaks lines only at the Unicode separators; a "\n" would run the lines together.
// The same length keeps positions in the text valid.
QString laidOut(const QString& text) {
  QString shown = text;
  // A LineSeparator is one code unit like "\n", so every index into `text_` is still an index into
  // the laid-out text.
  shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
  return shown;
}

// The one-line shortcut in wrappedHeight holds only for text with no forced break.
bool hasLineBreak(const QString& text) {
  for (QChar c : text) {
    if (c == QLatin1Char('\n') || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) return true;
  }
  return false;
}

}  // namespace

MovaroText::MovaroText(QString text, StyleResolver style, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), style_(std::move(style)) {
  ensureComponentAccessibility();
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void MovaroText::setText(const QString& text) {
  if (text == text_) return;
  // What the layouts were told for the old text: the hint and the heights at the widths they asked.
  QList<int> widths;
  // The widths and hint must be collected before `measures_` is cleared below.
  for (const auto& [w, h] : measures_.heights) widths.append(w);
  const bool hinted = measures_.singleLine >= 0;
  // Asked only when a hint was given before; sizeHint refills the single-line width under the old
  // text.
  const QSize hint = hinted ? sizeHint() : QSize();
  QList<int> heights;
  // The widths were copied first, so the entries heightForWidth may add here do not change the
  // list walked.
  for (int w : widths) heights.append(heightForWidth(w));
  text_ = text;
  measures_ = {};
  // The old selection could point past the end of the new text.
  anchor_ = cursor_ = 0;
  // A text of the same size (a ticking duration) only repaints: a new layout would reach the
  // whole window.
  bool same = hinted && sizeHint() == hint;
  // Every width a layout asked before must give the same height as before; a text whose hint was
  // never asked always updates the geometry. Example: "0:59" becoming "1:00" at the same width
  // only repaints.
  for (qsizetype i = 0; same && i < widths.size(); ++i) same = heightForWidth(widths[i]) == heights[i];
  if (!same) updateGeometry();
  update();
}

void MovaroText::setStyleResolver(StyleResolver style) {
  style_ = std::move(style);
  updateGeometry();
  update();
}

void MovaroText::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

MovaroTextStyle MovaroText::resolvedStyle() const {
  const MovaroTextStyle base = MovaroThemeScope::of(this).defaultTextStyle();
  // Without a resolver the theme's default style is used as it is.
  return style_ ? base.merge(style_(this)) : base;
}

QFont MovaroText::resolvedFont() const { return resolvedStyle().font(UiEnvironment::textScaleOf(this)); }

MovaroText::Measures& MovaroText::measuresFor(const QFont& font, double lineHeight) const {
  // A new font or line height (a theme or text scale change) drops every cached value; -1 marks
  // the single-line width as not yet measured.
  if (measures_.lineHeight != lineHeight || measures_.font != font) measures_ = {font, lineHeight, -1, {}};
  return measures_;
}

double MovaroText::singleLineWidth() const {
  const MovaroTextStyle style = resolvedStyle();
  const double scale = UiEnvironment::textScaleOf(this);
  Measures& m = measuresFor(style.font(scale), style.lineHeight(scale));
  // Measured once per font; the line height of 1 does not matter, since only the width is read.
  if (m.singleLine < 0) {
    QTextLayout layout(laidOut(text_), m.font);
    layout.setCacheEnabled(false);
    layoutLines(layout, -1, 1);
    // With a line break the first line's natural width is taken; a layout with no line gives 0.
    m.singleLine = layout.lineCount() > 0 ? layout.lineAt(0).naturalTextWidth() : 0;
  }
  return m.singleLine;
}

double MovaroText::wrappedHeight(double width) const {
  const MovaroTextStyle style = resolvedStyle();
  const double scale = UiEnvironment::textScaleOf(this);
  Measures& m = measuresFor(style.font(scale), style.lineHeight(scale));
  // Widths come as whole pixels from layouts; others are measured without keeping them.
  const int key = static_cast<int>(width);
  // A width such as 120.5 gives key 120, is not whole, and is neither looked up nor stored.
  const bool whole = key == width;
  double height = -1;
  if (whole) {
    for (const auto& [w, h] : m.heights) {
      if (w == key) height = h;
    }
  }
  // Known single-line width within `width`, non-empty, no break: one line height, without laying
  // out. Empty text always goes through the layout.
  if (height < 0 && m.singleLine >= 0 && m.singleLine <= width && !text_.isEmpty() && !hasLineBreak(text_)) {
    // Fits on one line: no layout needed.
    height = m.lineHeight;
  }
  if (height < 0) {
    QTextLayout layout(laidOut(text_), m.font);
    // A negative width is taken as 0, which breaks at every possible point rather than not
    // wrapping at all.
    height = layoutLines(layout, std::max(0.0, width), m.lineHeight);
    if (whole) {
      // At most eight widths are kept; the oldest goes first.
      if (m.heights.size() >= 8) m.heights.removeFirst();
      m.heights.append({key, height});
    }
  }
  // The cache holds the unclipped height and the line limit applies only here: 5 lines at 20 with
  // maxLines 2 give 40.
  return maxLines_ > 0 ? std::min(height, maxLines_ * m.lineHeight) : height;
}

void MovaroText::setMaxLines(int lines) {
  if (lines == maxLines_) return;
  // A negative limit counts as 0, no limit.
  maxLines_ = std::max(0, lines);
  updateGeometry();
  update();
}

bool MovaroText::isElided() const {
  if (maxLines_ <= 0) return false;
  QTextLayout layout(laidOut(text_), resolvedFont());
  // A line height of 1 is enough here: only the line count at the current width matters.
  layoutLines(layout, std::max(0, width()), 1);
  return layout.lineCount() > maxLines_;
}

QSize MovaroText::sizeHint() const {
  const double width = std::ceil(singleLineWidth());
  return QSize(static_cast<int>(width), static_cast<int>(std::ceil(wrappedHeight(width + 1))));
}

QSize MovaroText::minimumSizeHint() const {
  // Width 0 lets layouts shrink the text, which then wraps; the height is at least one line.
  return QSize(0, static_cast<int>(std::ceil(resolvedStyle().lineHeight(UiEnvironment::textScaleOf(this)))));
}

int MovaroText::heightForWidth(int width) const { return static_cast<int>(std::ceil(wrappedHeight(width))); }

double MovaroText::placeLines(QTextLayout& layout, const QRectF& rect, int* shown) const {
  const MovaroTextStyle style = resolvedStyle();
  const double scale = UiEnvironment::textScaleOf(this);
  layout.setTextOption(QTextOption());
  double height = layoutLines(layout, rect.width(), style.lineHeight(scale));
  // Clipped as in wrappedHeight, so vertical alignment places the lines actually shown: 40 px of
  // lines in a 60 px rect centred start 10 px down.
  if (maxLines_ > 0) height = std::min(height, maxLines_ * style.lineHeight(scale));
  double y = rect.top();
  if (alignment_ & Qt::AlignVCenter) y += (rect.height() - height) / 2;
  if (alignment_ & Qt::AlignBottom) y += rect.height() - height;
  *shown = maxLines_ > 0 ? std::min(layout.lineCount(), maxLines_) : layout.lineCount();
  return y;
}

double MovaroText::lineLeft(const QTextLine& line, const QRectF& rect) const {
  // Left and right alignments are mirrored in a right-to-left layout.
  const Qt::Alignment h = QStyle::visualAlignment(layoutDirection(), alignment_);
  double x = rect.left();
  if (h & Qt::AlignHCenter) x += (rect.width() - line.naturalTextWidth()) / 2;
  if (h & Qt::AlignRight) x += rect.width() - line.naturalTextWidth();
  return x;
}

void MovaroText::paintWrapped(QPainter& painter, const QRectF& rect) const {
  const MovaroTextStyle style = resolvedStyle();
  const double scale = UiEnvironment::textScaleOf(this);
  QTextLayout layout(laidOut(text_), style.font(scale));
  int shown = 0;
  const double y = placeLines(layout, rect, &shown);
  // Black when the style gives no colour.
  painter.setPen(style.color.value_or(QColor(Qt::black)));
  const Qt::Alignment h = QStyle::visualAlignment(layoutDirection(), alignment_);
  const int from = selectionStart();
  const int to = selectionEnd();
  for (int i = 0; i < shown; ++i) {
    QTextLine line = layout.lineAt(i);
    // The last shown line of a text with more lines than shown is drawn from its start to the end
    // of the text, elided to the rect's width.
    if (i == shown - 1 && shown < layout.lineCount()) {
      // The rest of the text on one line, cut with an ellipsis; line breaks become blanks.
      const QFont font = style.font(scale);
      // Positions of the laid-out text index `text_` directly, since both have the same length.
      QString rest = text_.mid(line.textStart());
      rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
      const QString elided = QFontMetricsF(font).elidedText(rest, Qt::ElideRight, rect.width());
      const double width = QFontMetricsF(font).horizontalAdvance(elided);
      double x = rect.left();
      if (h & Qt::AlignHCenter) x += (rect.width() - width) / 2;
      if (h & Qt::AlignRight) x += rect.width() - width;
      painter.setFont(font);
      painter.drawText(QPointF(x, y + line.y() + line.ascent()), elided);
      break;
    }
    const double x = lineLeft(line, rect);
    const int lineEnd = line.textStart() + line.textLength();
    // Only lines overlapping the selection get a highlight, covering just the selected part of
    // each.
    if (from < to && from < lineEnd && to > line.textStart()) {
      const double left = line.cursorToX(std::max(from, line.textStart()));
      const double right = line.cursorToX(std::min(to, lineEnd));
      // min and abs keep the rectangle right when the selection ends left of where it starts, as
      // in right-to-left text.
      painter.fillRect(QRectF(x + std::min(left, right), y + line.y(), std::abs(right - left), line.height()),
                       withOpacity(MovaroColors::of(this).accent, 0.20));
    }
    line.draw(&painter, QPointF(x, y));
  }
}

int MovaroText::positionAt(const QPointF& point) const {
  QTextLayout layout(laidOut(text_), resolvedFont());
  int shown = 0;
  // The same layout as painting, in the widget's rect, so hit positions match the drawn lines.
  const double y = placeLines(layout, rect(), &shown);
  if (shown == 0) return 0;
  // Above the first line is the start of the text.
  if (point.y() < y) return 0;
  for (int i = 0; i < shown; ++i) {
    const QTextLine line = layout.lineAt(i);
    // Points below the last shown line fall to it; x is taken relative to where that line starts.
    if (point.y() < y + line.y() + line.height() || i == shown - 1) {
      return line.xToCursor(point.x() - lineLeft(line, rect()));
    }
  }
  return int(text_.size());
}

void MovaroText::setSelectable(bool selectable) {
  if (selectable == selectable_) return;
  selectable_ = selectable;
  anchor_ = cursor_ = 0;
  setFocusPolicy(selectable ? Qt::StrongFocus : Qt::NoFocus);
  setCursor(selectable ? Qt::IBeamCursor : Qt::ArrowCursor);
  // Clears the attribute so that a selectable text gets mouse events even if it was set
  // transparent before.
  setAttribute(Qt::WA_TransparentForMouseEvents, false);
  update();
}

void MovaroText::select(int start, int end) {
  const int size = int(text_.size());
  // Both ends clamped to the text; the anchor may lie after the cursor, and
  // selectionStart/selectionEnd order them.
  anchor_ = std::clamp(start, 0, size);
  cursor_ = std::clamp(end, 0, size);
  update();
}

void MovaroText::selectAll() { select(0, int(text_.size())); }

QString MovaroText::selectedText() const { return text_.mid(selectionStart(), selectionEnd() - selectionStart()); }

void MovaroText::mousePressEvent(QMouseEvent* event) {
  if (!selectable_ || event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  const int at = positionAt(event->position());
  // A press collapses the selection at the press point, which stays the anchor for the drag.
  select(at, at);
  selecting_ = true;
  event->accept();
}

void MovaroText::mouseMoveEvent(QMouseEvent* event) {
  if (!selecting_) return QWidget::mouseMoveEvent(event);
  // The anchor stays put; the cursor follows the mouse.
  select(anchor_, positionAt(event->position()));
  event->accept();
}

void MovaroText::mouseReleaseEvent(QMouseEvent* event) {
  if (!selecting_) return QWidget::mouseReleaseEvent(event);
  selecting_ = false;
  select(anchor_, positionAt(event->position()));
  event->accept();
}

void MovaroText::keyPressEvent(QKeyEvent* event) {
  if (selectable_ && event->matches(QKeySequence::SelectAll)) {
    selectAll();
    event->accept();
    return;
  }
  if (selectable_ && event->matches(QKeySequence::Copy)) {
    // An empty selection leaves the clipboard as it is, yet the key is taken either way.
    if (selectionStart() < selectionEnd()) QGuiApplication::clipboard()->setText(selectedText());
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MovaroText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  paintWrapped(painter, rect());
}

bool MovaroText::event(QEvent* event) {
  // A text scale change alters every measure, so layouts must ask again.
  if (event->type() == UiEnvironment::changeEventType()) updateGeometry();
  return QWidget::event(event);
}

namespace text_styles {

MovaroText::StyleResolver fixed(MovaroTextStyle style) {
  // The style is copied into the resolver and given for any widget.
  return [style](const QWidget*) { return style; };
}

}  // namespace text_styles

}  // namespace movaro
