#pragma once

#include <functional>

#include <QAbstractButton>

#include "theme/frame_animation.h"

namespace movaro {

// An on/off switch whose 56 x 48 box is the touch target. It shows `value` and asks for the
// opposite through `onChanged`; the owner sets the new value. Announced as a checkable toggle.
class MovaroSwitch : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr QSize kBox{56, 48};

  MovaroSwitch(bool value, std::function<void(bool)> onChanged, QWidget* parent = nullptr);

  bool value() const { return value_; }
  // Shows a new value, the thumb moving to it.
  void setValue(bool value);
  // Where the thumb stands, 0 (off) to 1 (on).
  double thumbPosition() const { return position_; }

  QSize sizeHint() const override { return kBox; }
  QSize minimumSizeHint() const override { return kBox; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void checkStateSet() override;
  void nextCheckState() override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void request(bool value);

  bool value_;
  std::function<void(bool)> onChanged_;
  double position_;
  FrameAnimation animation_;
};

}  // namespace movaro
