#include "ui/movaro_text.h"

#include <cmath>

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>

#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "ui/components_accessibility.h"
#include "ui/system_accessibility.h"

namespace movaro {

namespace {

// Lays `layout` out at `width` (no limit when negative), line after line at `lineHeight`.
double layoutLines(QTextLayout& layout, double width, double lineHeight) {
  QTextOption option;
  // A word longer than the line (a long provider name) breaks rather than overflows.
  option.setWrapMode(width < 0 ? QTextOption::NoWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  double y = 0;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    if (width >= 0) line.setLineWidth(width);
    const double lead = (lineHeight - line.height()) / 2;
    line.setPosition(QPointF(0, y + lead));
    y += lineHeight;
  }
  layout.endLayout();
  return y;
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
  text_ = text;
  updateGeometry();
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
  return style_ ? base.merge(style_(this)) : base;
}

QFont MovaroText::resolvedFont() const { return resolvedStyle().font(UiEnvironment::textScaleOf(this)); }

double MovaroText::singleLineWidth() const {
  QTextLayout layout(text_, resolvedFont());
  layout.setCacheEnabled(false);
  layoutLines(layout, -1, 1);
  return layout.lineCount() > 0 ? layout.lineAt(0).naturalTextWidth() : 0;
}

double MovaroText::wrappedHeight(double width) const {
  const MovaroTextStyle style = resolvedStyle();
  const double lineHeight = style.lineHeight(UiEnvironment::textScaleOf(this));
  QTextLayout layout(text_, style.font(UiEnvironment::textScaleOf(this)));
  const double height = layoutLines(layout, std::max(0.0, width), lineHeight);
  return maxLines_ > 0 ? std::min(height, maxLines_ * lineHeight) : height;
}

void MovaroText::setMaxLines(int lines) {
  if (lines == maxLines_) return;
  maxLines_ = std::max(0, lines);
  updateGeometry();
  update();
}

bool MovaroText::isElided() const {
  if (maxLines_ <= 0) return false;
  QTextLayout layout(text_, resolvedFont());
  layoutLines(layout, std::max(0, width()), 1);
  return layout.lineCount() > maxLines_;
}

QSize MovaroText::sizeHint() const {
  const double width = std::ceil(singleLineWidth());
  return QSize(static_cast<int>(width), static_cast<int>(std::ceil(wrappedHeight(width + 1))));
}

QSize MovaroText::minimumSizeHint() const {
  return QSize(0, static_cast<int>(std::ceil(resolvedStyle().lineHeight(UiEnvironment::textScaleOf(this)))));
}

int MovaroText::heightForWidth(int width) const { return static_cast<int>(std::ceil(wrappedHeight(width))); }

void MovaroText::paintWrapped(QPainter& painter, const QRectF& rect) const {
  const MovaroTextStyle style = resolvedStyle();
  const double scale = UiEnvironment::textScaleOf(this);
  QTextLayout layout(text_, style.font(scale));
  layout.setTextOption(QTextOption());
  double height = layoutLines(layout, rect.width(), style.lineHeight(scale));
  if (maxLines_ > 0) height = std::min(height, maxLines_ * style.lineHeight(scale));
  double y = rect.top();
  if (alignment_ & Qt::AlignVCenter) y += (rect.height() - height) / 2;
  if (alignment_ & Qt::AlignBottom) y += rect.height() - height;
  painter.setPen(style.color.value_or(QColor(Qt::black)));
  const Qt::Alignment h = QStyle::visualAlignment(layoutDirection(), alignment_);
  const int shown = maxLines_ > 0 ? std::min(layout.lineCount(), maxLines_) : layout.lineCount();
  for (int i = 0; i < shown; ++i) {
    QTextLine line = layout.lineAt(i);
    if (i == shown - 1 && shown < layout.lineCount()) {
      // The rest of the text on one line, cut with an ellipsis; line breaks become blanks.
      const QFont font = style.font(scale);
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
    double x = rect.left();
    if (h & Qt::AlignHCenter) x += (rect.width() - line.naturalTextWidth()) / 2;
    if (h & Qt::AlignRight) x += rect.width() - line.naturalTextWidth();
    line.draw(&painter, QPointF(x, y));
  }
}

void MovaroText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  paintWrapped(painter, rect());
}

bool MovaroText::event(QEvent* event) {
  if (event->type() == UiEnvironment::changeEventType()) updateGeometry();
  return QWidget::event(event);
}

namespace text_styles {

MovaroText::StyleResolver fixed(MovaroTextStyle style) {
  return [style](const QWidget*) { return style; };
}

}  // namespace text_styles

}  // namespace movaro
