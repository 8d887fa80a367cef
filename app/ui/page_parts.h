#pragma once

#include <optional>

#include <QColor>
#include <QIcon>
#include <QWidget>

#include "theme/text_style.h"
#include "ui/movaro_text.h"

namespace movaro {

// Small pieces that the pages and sheets share.

MovaroTextStyle styleOf(double size, std::optional<int> weight = std::nullopt,
                        std::optional<QColor> color = std::nullopt);
// Text of `size` in the muted colour, and in the danger colour at weight 500.
MovaroText::StyleResolver muted(double size);
MovaroText::StyleResolver danger(double size);

// A plus sign for buttons, which tint it.
QIcon plusIcon();

// A one-pixel line in the border colour between rows and sections.
class MovaroDivider final : public QWidget {
 public:
  explicit MovaroDivider(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace movaro
