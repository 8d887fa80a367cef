#pragma once

#include <QColor>
#include <QPainterPath>
#include <QWidget>

namespace movaro {

// The brand mark in one colour, filling a 22 x 22 box.
class MovaroMark : public QWidget {
  Q_OBJECT

 public:
  static constexpr QSize kBox{22, 22};

  explicit MovaroMark(QColor color, QWidget* parent = nullptr);

  QColor color() const { return color_; }
  void setColor(const QColor& color);

  QSize sizeHint() const override { return kBox; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
  QPainterPath path_;
};

}  // namespace movaro
