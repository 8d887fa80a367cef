#pragma once

#include <functional>
#include <optional>

#include <QWidget>

#include "theme/text_style.h"

class QTextLayout;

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
  // Height of the text laid out at `width` with wrapping.
  double wrappedHeight(double width) const;
  double singleLineWidth() const;
  void paintWrapped(QPainter& painter, const QRectF& rect) const;

 private:
  QString text_;
  StyleResolver style_;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignTop;
  bool header_ = false;
  int maxLines_ = 0;
};

// The style resolvers the components use.
namespace text_styles {
MovaroText::StyleResolver fixed(MovaroTextStyle style);
}  // namespace text_styles

}  // namespace movaro
