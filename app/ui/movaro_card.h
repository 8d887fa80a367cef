#pragma once

#include <optional>

#include <QMargins>
#include <QWidget>

class QPainter;

namespace movaro {

// A surface-coloured card with rounded corners and an optional border; its content is inset
// by `padding`.
class MovaroCard : public QWidget {
  Q_OBJECT

 public:
  MovaroCard(QWidget* child, std::optional<QMargins> padding = std::nullopt, std::optional<double> radius = std::nullopt,
             bool bordered = false, QWidget* parent = nullptr);

  QWidget* child() const { return child_; }
  // The corner radius in use: the given one, else by the theme's target platform.
  double radius() const;
  bool bordered() const { return bordered_; }

  // Clips `painter`, which paints `widget`, to the rounded shape of the nearest card around it,
  // so that fills of rows at a card's edge keep its corners.
  static void clipToEnclosingCard(QPainter& painter, const QWidget* widget);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* child_;
  std::optional<double> radius_;
  bool bordered_;
};

}  // namespace movaro
