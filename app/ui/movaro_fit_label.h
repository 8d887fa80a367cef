#pragma once

#include <optional>

#include "ui/movaro_text.h"

namespace movaro {

// True when `text`, laid out on one line no wider than `width`, does not overflow it. The
// style is merged over the ambient default text style and drawn at the ambient text scale; a
// width below 0 counts as 0.
bool movaroFitsOneLine(const QWidget* context, const QString& text, const std::optional<MovaroTextStyle>& style,
                       double width);

// A label that must fit its box: one line when it fits; otherwise wrapped between words when
// every word fits; otherwise one line scaled down as a whole.
class MovaroFitLabel : public MovaroText {
  Q_OBJECT

 public:
  enum class Fit { plain, wrapWords, scaledLine };

  explicit MovaroFitLabel(QString text, std::optional<MovaroTextStyle> style = std::nullopt,
                          std::optional<Qt::Alignment> textAlign = std::nullopt, QWidget* parent = nullptr);

  void setStyle(std::optional<MovaroTextStyle> style);
  // How the label shows at `width`; none (an unlimited width) always gives plain text.
  Fit fitFor(std::optional<double> width) const;

  QSize minimumSizeHint() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool centred_ = false;
};

}  // namespace movaro
