/*
 * Paints a frosted surface. It renders what the parent and the siblings beneath it show under its
 * rectangle, blurs that, and lays a tinted fill, a diagonal sheen and a border on top, clipped to
 * a path with separate corner radii. Under high contrast or accessible navigation it draws an
 * opaque surface fill with no blur or sheen. Under high contrast it also drops the drop shadow,
 * which event rebuilds on environment and palette changes. A flag set during the backdrop capture
 * keeps the surface from painting itself into its own backdrop.
 */
#include "ui/movaro_glass.h"

#include <QEvent>
#include <QGraphicsBlurEffect>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "theme/movaro_colors.h"
#include "ui/system_accessibility.h"

namespace movaro {

namespace {

// Traces the outline clockwise, starting where the top-left curve ends. Each arc sweeps -90
// degrees from one edge to the next, and a radius of 0 gives a square corner.
QPainterPath roundedPath(const QRectF& r, const CornerRadii& c) {
  QPainterPath p;
  p.moveTo(r.left() + c.topLeft, r.top());
  p.lineTo(r.right() - c.topRight, r.top());
  p.arcTo(QRectF(r.right() - 2 * c.topRight, r.top(), 2 * c.topRight, 2 * c.topRight), 90, -90);
  p.lineTo(r.right(), r.bottom() - c.bottomRight);
  p.arcTo(QRectF(r.right() - 2 * c.bottomRight, r.bottom() - 2 * c.bottomRight, 2 * c.bottomRight, 2 * c.bottomRight),
          0, -90);
  p.lineTo(r.left() + c.bottomLeft, r.bottom());
  p.arcTo(QRectF(r.left(), r.bottom() - 2 * c.bottomLeft, 2 * c.bottomLeft, 2 * c.bottomLeft), 270, -90);
  p.lineTo(r.left(), r.top() + c.topLeft);
  p.arcTo(QRectF(r.left(), r.top(), 2 * c.topLeft, 2 * c.topLeft), 180, -90);
  p.closeSubpath();
  return p;
}

// The scene owns the item and the item owns the effect, so both are freed with the scene when the
// function returns.
QImage blurred(const QImage& source, double sigma) {
  QGraphicsScene scene;
  auto* item = new QGraphicsPixmapItem(QPixmap::fromImage(source));
  auto* effect = new QGraphicsBlurEffect;
  // The effect's radius is about three standard deviations.
  effect->setBlurRadius(sigma * 3);
  effect->setBlurHints(QGraphicsBlurEffect::QualityHint);
  item->setGraphicsEffect(effect);
  scene.addItem(item);
  QImage out(source.size(), QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter painter(&out);
  scene.render(&painter, QRectF(), QRectF(0, 0, source.width(), source.height()));
  return out;
}

}  // namespace

MovaroGlass::MovaroGlass(QWidget* child, std::optional<CornerRadii> borderRadius, double blur, bool strong,
                         QWidget* parent)
    : QWidget(parent), child_(child), radii_(borderRadius.value_or(CornerRadii{})), blur_(blur), strong_(strong) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child_) layout->addWidget(child_);
  updateShadow();
}

bool MovaroGlass::isReduced() const {
  const SystemAccessibility& a = UiEnvironment::accessibilityOf(this);
  return a.highContrast() || a.accessibleNavigation();
}

QColor MovaroGlass::fillColor() const {
  const MovaroColors c = MovaroColors::of(this);
  if (isReduced()) return c.surface;
  // Dark themes get a dark fill, more opaque for the strong variant (0.92 against 0.80). Light
  // themes get near-white at 0.86 when strong, plain white at 0.64 otherwise.
  if (c.isDark) return withOpacity(QColor::fromRgb(0x252A32), strong_ ? 0.92 : 0.80);
  return strong_ ? withOpacity(QColor::fromRgb(0xF9FAFC), 0.86) : withOpacity(Qt::white, 0.64);
}

QColor MovaroGlass::borderColor() const {
  const MovaroColors c = MovaroColors::of(this);
  // High contrast takes the muted text colour for a stronger edge; accessible navigation alone
  // keeps the ordinary border.
  if (isReduced()) return UiEnvironment::accessibilityOf(this).highContrast() ? c.textMuted : c.border;
  return withOpacity(Qt::white, c.isDark ? 0.15 : 0.84);
}

double MovaroGlass::borderWidth() const { return UiEnvironment::accessibilityOf(this).highContrast() ? 1.5 : 1.0; }

void MovaroGlass::updateShadow() {
  // Setting a null effect deletes the installed one, so the pointer is cleared and a later call
  // creates a fresh shadow.
  if (UiEnvironment::accessibilityOf(this).highContrast()) {
    if (shadow_) setGraphicsEffect(nullptr);
    shadow_ = nullptr;
    return;
  }
  if (!shadow_) {
    shadow_ = new QGraphicsDropShadowEffect(this);
    setGraphicsEffect(shadow_);
  }
  shadow_->setOffset(0, 7);
  shadow_->setBlurRadius(22);
  shadow_->setColor(withOpacity(Qt::black, MovaroColors::of(this).isDark ? 0.18 : 0.07));
}

bool MovaroGlass::event(QEvent* event) {
  // Whether the shadow exists and how dark it is depend on contrast and theme, so it is rebuilt
  // when either may have changed.
  if (event->type() == UiEnvironment::changeEventType() || event->type() == QEvent::PaletteChange) updateShadow();
  return QWidget::event(event);
}

// What the parent and the siblings below this surface show where it stands.
QImage MovaroGlass::backdrop() const {
  QWidget* parent = parentWidget();
  // The image is sized in device pixels so the blur keeps full resolution on high-density screens.
  const qreal dpr = devicePixelRatioF();
  QImage image((QSizeF(size()) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(Qt::transparent);
  if (!parent) return image;
  const QRect area = geometry();
  // Only the parent's own background within the surface's geometry is drawn here, placed at the
  // image origin; its children come next, one by one.
  parent->render(&image, QPoint(), QRegion(area), QWidget::DrawWindowBackground);
  // children() follows stacking order, since raising a widget moves it to the end. Stopping at
  // this widget therefore keeps only the siblings beneath it.
  for (QObject* object : parent->children()) {
    auto* sibling = qobject_cast<QWidget*>(object);
    if (!sibling) continue;
    if (sibling == this) break;
    if (sibling->isHidden() || !sibling->geometry().intersects(area)) continue;
    // The overlap is taken in the sibling's coordinates. Surface at (100,50) and sibling at
    // (80,40), 60x60: local starts at (20,10) and is drawn at (80,40)+(20,10)-(100,50) = (0,0).
    const QRect local = area.translated(-sibling->pos()).intersected(sibling->rect());
    sibling->render(&image, sibling->pos() + local.topLeft() - area.topLeft(), QRegion(local),
                    QWidget::DrawWindowBackground | QWidget::DrawChildren);
  }
  return image;
}

void MovaroGlass::paintEvent(QPaintEvent*) {
  // Painting is skipped while this surface's own backdrop is being captured.
  if (renderingBackdrop_) return;
  const MovaroColors c = MovaroColors::of(this);
  const bool reduced = isReduced();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double bw = borderWidth();
  // The path is inset by half the border width so the stroke, centred on the path, stays inside
  // the widget: a 1.5 border insets by 0.75.
  const QRectF r = QRectF(rect()).adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2);
  const QPainterPath shape = roundedPath(r, radii_);
  painter.setClipPath(shape);
  // A blur of 0 or a reduced surface draws no backdrop, so only the fill shows.
  if (!reduced && blur_ > 0) {
    renderingBackdrop_ = true;
    const QImage behind = backdrop();
    renderingBackdrop_ = false;
    painter.drawImage(QRectF(rect()), blurred(behind, blur_));
  }
  painter.fillPath(shape, fillColor());
  if (!reduced) {
    QLinearGradient sheen(r.topLeft(), r.bottomRight());
    sheen.setColorAt(0, withOpacity(Qt::white, c.isDark ? 0.06 : 0.16));
    sheen.setColorAt(1, Qt::transparent);
    painter.fillPath(shape, sheen);
  }
  // Clipping is turned off so the outer half of the stroke is not cut by the same path.
  painter.setClipping(false);
  painter.setPen(QPen(borderColor(), bw));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(shape);
}

}  // namespace movaro
