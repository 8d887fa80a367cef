/*
 * Shows the brand image in a fixed square and names it for assistive technology by the localised
 * app name. The image is loaded and scaled during paint and kept until a change of pixel ratio
 * changes its edge. A failed load is remembered and not retried.
 */
#include "ui/movaro_logo.h"

#include <cmath>

#include <QEvent>
#include <QImage>
#include <QPainter>

#include "assets/bundle_asset_source.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "ui/components_accessibility.h"

namespace movaro {

MovaroLogo::MovaroLogo(double size, QWidget* parent)
    : QWidget(parent), size_(size) {
  ensureComponentAccessibility();
  // Rounded up so a fractional size such as 40.5 gets a 41-pixel box.
  const int edge = static_cast<int>(std::ceil(size_));
  setFixedSize(edge, edge);
}

QSize MovaroLogo::sizeHint() const {
  const int edge = static_cast<int>(std::ceil(size_));
  return QSize(edge, edge);
}

QString MovaroLogo::label() const { return l10n::MovaroL10n::l10n(this)->appName(); }

void MovaroLogo::paintEvent(QPaintEvent*) {
  // Scaled once per pixel ratio and kept at that size: the full image is many times larger.
  const qreal ratio = devicePixelRatioF();
  const int edge = static_cast<int>(std::ceil(size_ * ratio));
  // The image is reloaded only when the device edge differs: size 40 moving from ratio 1 to ratio
  // 2 asks for 80.
  if (!missing_ && image_.width() != edge) {
    const QImage full(BundleAssetSource::resourcePath(QString::fromLatin1(kAssetKey)));
    missing_ = full.isNull();
    image_ = missing_ ? QPixmap()
                      : QPixmap::fromImage(full.scaled(edge, edge, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    image_.setDevicePixelRatio(ratio);
  }
  if (image_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setRenderHint(QPainter::Antialiasing);
  // Drawn into the logical square; the pixmap's ratio maps its pixels onto device pixels.
  painter.drawPixmap(QRectF(0, 0, size_, size_), image_, QRectF(image_.rect()));
}

}  // namespace movaro
