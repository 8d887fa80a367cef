/*
 * Provides a rounded surface that holds one child widget in a vertical layout with optional
 * padding. It is painted in the theme's surface colour, with an optional one-pixel border. The
 * corner radius is fixed when given, else read from the theme's platform. clipToEnclosingCard lets
 * a widget inside a card clip its own painting to the card's rounded corners.
 */
#include "ui/movaro_card.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"

namespace movaro {

MovaroCard::MovaroCard(QWidget* child, std::optional<QMargins> padding, std::optional<double> radius, bool bordered,
                       QWidget* parent)
    : QWidget(parent), child_(child), radius_(radius), bordered_(bordered) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(padding.value_or(QMargins()));
  layout->setSpacing(0);
  // A null child leaves the card empty, with only its padding.
  if (child_) layout->addWidget(child_);
}

double MovaroCard::radius() const {
  if (radius_) return *radius_;
  // Read from the theme at each call, so a change of the theme's platform shows on the next paint.
  switch (MovaroThemeScope::of(this).platform) {
    case TargetPlatform::windows:
      return 12;
    case TargetPlatform::macOS:
      return 16;
    default:
      return 17;
  }
}

void MovaroCard::paintEvent(QPaintEvent*) {
  const MovaroColors colors = MovaroColors::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double r = radius();
  painter.setPen(Qt::NoPen);
  painter.setBrush(colors.surface);
  painter.drawRoundedRect(QRectF(rect()), r, r);
  if (bordered_) {
    painter.setPen(QPen(colors.border, 1));
    painter.setBrush(Qt::NoBrush);
    // The 1 px pen is centred on half-pixel lines so it covers whole pixels, and its radius
    // shrinks by the same half pixel to follow the fill's curve.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), r - 0.5, r - 0.5);
  }
}

void MovaroCard::clipToEnclosingCard(QPainter& painter, const QWidget* widget) {
  for (const QWidget* w = widget->parentWidget(); w; w = w->parentWidget()) {
    // Only the nearest card counts; the walk ends at the first card or at the widget's window.
    if (auto* card = qobject_cast<const MovaroCard*>(w)) {
      QPainterPath path;
      // Moves the card's rect into the widget's coordinates: a widget at (10, 20) in the card
      // clips to a path whose top-left is (−10, −20).
      const QPointF offset = widget->mapTo(card, QPointF(0, 0));
      path.addRoundedRect(QRectF(card->rect()).translated(-offset), card->radius(), card->radius());
      // IntersectClip keeps any clip the painter already had.
      painter.setClipPath(path, Qt::IntersectClip);
      return;
    }
    if (w->isWindow()) return;
  }
}

}  // namespace movaro
