/*
 * Measures text laid out on a single unwrapped line and decides how a fitting label shows at a
 * given width: as plain text, wrapped between words, or as one line scaled down. fitFor drives
 * both heightForWidth and paintEvent, so the reported height and the drawing always agree on the
 * same choice. Only the scaled case is drawn here; the other two cases go to MovaroText.
 */
#include "ui/movaro_fit_label.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QRegularExpression>
#include <QTextLayout>

#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "ui/system_accessibility.h"

namespace movaro {

namespace {

// Wrapping is off, so the single line takes the text's full width. A layout that makes no valid
// line counts as width 0. Direction follows the widget, or left to right without one.
double naturalWidth(const QWidget* context, const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  option.setTextDirection(context ? context->layoutDirection() : Qt::LeftToRight);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  layout.endLayout();
  return line.isValid() ? line.naturalTextWidth() : 0;
}

// Fields the given style leaves out come from the ambient default style, and the font is sized by
// the ambient text scale.
QFont fontFor(const QWidget* context, const std::optional<MovaroTextStyle>& style) {
  MovaroTextStyle resolved = MovaroThemeScope::of(context).defaultTextStyle();
  if (style) resolved = resolved.merge(*style);
  QFont font = resolved.font(UiEnvironment::textScaleOf(context));
  return font;
}

}  // namespace

bool movaroFitsOneLine(const QWidget* context, const QString& text, const std::optional<MovaroTextStyle>& style,
                       double width) {
  // A sliver of tolerance absorbs the rounding of glyph advances.
  return naturalWidth(context, text, fontFor(context, style)) <= std::max(0.0, width) + 0.01;
}

MovaroFitLabel::MovaroFitLabel(QString text, std::optional<MovaroTextStyle> style,
                               std::optional<Qt::Alignment> textAlign, QWidget* parent)
    : MovaroText(std::move(text), {}, parent) {
  setStyle(std::move(style));
  if (textAlign) {
    centred_ = (*textAlign & Qt::AlignHCenter) != 0;
    setAlignment(*textAlign);
  }
}

void MovaroFitLabel::setStyle(std::optional<MovaroTextStyle> style) {
  setStyleResolver(style ? text_styles::fixed(*style) : StyleResolver{});
}

MovaroFitLabel::Fit MovaroFitLabel::fitFor(std::optional<double> width) const {
  if (!width) return Fit::plain;
  const QFont font = resolvedFont();
  if (naturalWidth(this, text(), font) <= std::max(0.0, *width) + 0.01) return Fit::plain;
  // A word wider than the box cannot be wrapped away, so one such word forces the whole line to
  // scale.
  const QStringList words = text().trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  const bool everyWordFits = std::all_of(words.begin(), words.end(), [&](const QString& word) {
    return naturalWidth(this, word, font) <= std::max(0.0, *width) + 0.01;
  });
  return everyWordFits ? Fit::wrapWords : Fit::scaledLine;
}

// A minimum width of 0 lets layouts shrink the label below its text, since the scaled mode fits
// any width.
QSize MovaroFitLabel::minimumSizeHint() const { return QSize(0, MovaroText::minimumSizeHint().height()); }

int MovaroFitLabel::heightForWidth(int width) const {
  // Scaled text stays on one line, so its height is the one-line minimum at any width.
  if (fitFor(width) == Fit::scaledLine) return MovaroText::minimumSizeHint().height();
  return MovaroText::heightForWidth(width);
}

void MovaroFitLabel::paintEvent(QPaintEvent* event) {
  if (fitFor(width()) != Fit::scaledLine) {
    MovaroText::paintEvent(event);
    return;
  }
  const MovaroTextStyle style = resolvedStyle();
  const QFont font = resolvedFont();
  const QString line = text().trimmed();
  const double natural = naturalWidth(this, line, font);
  // The scale only shrinks and never enlarges: natural 200 in a 150-wide label gives 0.75. A zero
  // natural width keeps 1.
  const double scale = natural > 0 ? std::min(1.0, width() / natural) : 1.0;
  const double lineHeight = style.lineHeight(UiEnvironment::textScaleOf(this)) * scale;
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(font);
  painter.setPen(style.color.value_or(QColor(Qt::black)));
  // The translate comes before the scale, so x and y are in widget units. Centring uses the scaled
  // width.
  const double x = centred_ ? (width() - natural * scale) / 2 : 0;
  const double y = (height() - lineHeight) / 2;
  painter.translate(x, y);
  painter.scale(scale, scale);
  // The rectangle is in scaled units. The extra 1 keeps rounding from clipping the line's end, and
  // lineHeight / scale spans the full on-screen line height once the scale is applied.
  painter.drawText(QRectF(0, 0, natural + 1, lineHeight / scale), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   line);
}

}  // namespace movaro
