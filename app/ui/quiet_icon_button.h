#pragma once

#include <QAbstractButton>

namespace movaro {

struct MovaroColors;

// A 44 x 44 icon button without a frame: a soft highlight while hovered or focused, and a click on
// Return or Enter as well as on Space.
class QuietIconButton : public QAbstractButton {
 public:
  enum class Highlight { rounded, round };

  QuietIconButton(QWidget* parent, Highlight highlight);

 protected:
  void paintEvent(QPaintEvent* event) final;
  void keyPressEvent(QKeyEvent* event) override;
  // Draws the icon over the highlight.
  virtual void paintIcon(QPainter& painter, const MovaroColors& colors) = 0;

 private:
  Highlight highlight_;
};

}  // namespace movaro
