#pragma once

#include <algorithm>
#include <functional>
#include <optional>

#include <QFont>
#include <QList>
#include <QWidget>

#include "theme/text_style.h"

class QTextLayout;
class QTextLine;

namespace movaro {

// Text drawn in a style of the theme's type scale, wrapping at word boundaries, with the
// style's line height and the system's text scale. The style is resolved on every paint, so
// that it follows a changing theme.
class MovaroText : public QWidget {
  Q_OBJECT

 public:
  // Gives the style merged over the theme's default text style, for the widget being drawn.
  using StyleResolver = std::function<MovaroTextStyle(const QWidget*)>;

  explicit MovaroText(QString text = {}, StyleResolver style = {}, QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  void setStyleResolver(StyleResolver style);
  void setAlignment(Qt::Alignment alignment);
  Qt::Alignment alignment() const { return alignment_; }
  // Marks the text as a header for assistive technology.
  void setHeader(bool header) { header_ = header; }
  bool isHeader() const { return header_; }
  // At most `lines` lines (0: no limit), the last one cut with an ellipsis.
  void setMaxLines(int lines);
  int maxLines() const { return maxLines_; }
  // Whether the text is cut at the current width.
  bool isElided() const;

  // Selectable text: a drag of the mouse selects, Select All and Copy work from the keyboard,
  // and the selection is drawn on the accent colour at 20 %. Off by default.
  void setSelectable(bool selectable);
  bool isSelectable() const { return selectable_; }
  // Positions in the text, start before end; empty when nothing is selected.
  void select(int start, int end);
  void selectAll();
  int selectionStart() const { return std::min(anchor_, cursor_); }
  int selectionEnd() const { return std::max(anchor_, cursor_); }
  QString selectedText() const;
  // The position in the text under `point` (widget coordinates).
  int positionAt(const QPointF& point) const;

  // The resolved style and its font at the current text scale.
  MovaroTextStyle resolvedStyle() const;
  QFont resolvedFont() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // Height of the text laid out at `width` with wrapping.
  double wrappedHeight(double width) const;
  double singleLineWidth() const;
  void paintWrapped(QPainter& painter, const QRectF& rect) const;
  // Lays the text out in `rect` as painted: gives the top of the first line and the number of
  // lines shown; `lineLeft` gives where a line starts.
  double placeLines(QTextLayout& layout, const QRectF& rect, int* shown) const;
  double lineLeft(const QTextLine& line, const QRectF& rect) const;

 private:
  // Measurements of the current text in one font: layouts ask for the same widths again and
  // again, and each answer would otherwise lay the text out afresh.
  struct Measures {
    QFont font;
    double lineHeight = -1;
    double singleLine = -1;
    QList<std::pair<int, double>> heights;  // width -> unclipped wrapped height
  };
  Measures& measuresFor(const QFont& font, double lineHeight) const;
  mutable Measures measures_;

  QString text_;
  StyleResolver style_;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignTop;
  bool header_ = false;
  int maxLines_ = 0;
  bool selectable_ = false;
  bool selecting_ = false;
  int anchor_ = 0;
  int cursor_ = 0;
};

// The style resolvers the components use.
namespace text_styles {
MovaroText::StyleResolver fixed(MovaroTextStyle style);
}  // namespace text_styles

}  // namespace movaro
