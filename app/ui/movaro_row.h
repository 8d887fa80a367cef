#pragma once

#include <functional>
#include <optional>
#include <utility>

#include <QList>

#include <QIcon>
#include <QWidget>

namespace movaro {

class MovaroText;

// A settings-style row: optional icon tile, title, value (at the end of the line, or under the
// title when narrow or with large text), and a trailing widget or, when tappable, a chevron.
class MovaroRow : public QWidget {
  Q_OBJECT

 public:
  MovaroRow(QString title, std::optional<QString> value = std::nullopt, QIcon icon = {},
            std::function<void()> onTap = {}, QWidget* trailing = nullptr, bool destructive = false,
            QWidget* parent = nullptr);

  void setTitle(const QString& title);
  void setValue(const std::optional<QString>& value);
  QString title() const;
  std::optional<QString> value() const;
  QWidget* trailing() const { return trailing_; }
  bool isTappable() const { return static_cast<bool>(onTap_); }
  void tap();

  // Whether the value stands under the title at `width`.
  bool isStackedAt(double width) const;
  bool isStacked() const { return isStackedAt(width()); }
  MovaroText* titleText() const { return title_; }
  MovaroText* valueText() const { return value_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct Geometry {
    QRectF tile, title, value, trailing, chevron;
    double height = 0;
  };
  Geometry layoutFor(double width) const;
  Geometry measure(double width) const;
  void forgetMeasures() { measured_.clear(); }
  void placeChildren();

  QIcon icon_;
  std::function<void()> onTap_;
  QWidget* trailing_;
  bool destructive_;
  MovaroText* title_;
  MovaroText* value_;
  bool pressed_ = false;
  // The geometry at the last widths asked: a list of hundreds of rows asks each row many times
  // per layout pass. Forgotten whenever anything it depends on may have changed.
  mutable QList<std::pair<double, Geometry>> measured_;
};

}  // namespace movaro
