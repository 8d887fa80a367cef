#pragma once

#include <QWidget>

namespace movaro {

// A small one-colour line icon placed at the end of a line: a chevron in the muted text
// colour or a check mark in the accent colour. It takes no input and is not announced.
class SmallGlyph : public QWidget {
  Q_OBJECT

 public:
  enum class Shape { chevron, check };

  explicit SmallGlyph(Shape shape, QWidget* parent = nullptr);
  Shape shape() const { return shape_; }
  QColor color() const;
  QSize sizeHint() const override { return {18, 18}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Shape shape_;
};

}  // namespace movaro
