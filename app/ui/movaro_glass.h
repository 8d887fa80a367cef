#pragma once

#include <optional>

#include <QWidget>

class QGraphicsDropShadowEffect;

namespace movaro {

// Corner radii, clockwise from the top left.
struct CornerRadii {
  double topLeft = 26, topRight = 26, bottomRight = 26, bottomLeft = 26;
  static CornerRadii all(double r) { return {r, r, r, r}; }
  bool operator==(const CornerRadii&) const = default;
};

// A translucent surface: what lies behind it blurred, a light fill, border, sheen and shadow;
// an opaque surface when the system asks for high contrast or accessible navigation.
class MovaroGlass : public QWidget {
  Q_OBJECT

 public:
  MovaroGlass(QWidget* child, std::optional<CornerRadii> borderRadius = std::nullopt, double blur = 0,
              bool strong = false, QWidget* parent = nullptr);

  QWidget* child() const { return child_; }
  CornerRadii radii() const { return radii_; }
  bool isReduced() const;
  QColor fillColor() const;
  QColor borderColor() const;
  double borderWidth() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void updateShadow();
  QImage backdrop() const;

  QWidget* child_;
  CornerRadii radii_;
  double blur_;
  bool strong_;
  QGraphicsDropShadowEffect* shadow_ = nullptr;
  mutable bool renderingBackdrop_ = false;
};

}  // namespace movaro
