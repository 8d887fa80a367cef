#include "ui/movaro_logo.h"

#include <cmath>

#include <QEvent>
#include <QPainter>

#include "assets/bundle_asset_source.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "ui/components_accessibility.h"

namespace movaro {

MovaroLogo::MovaroLogo(double size, QWidget* parent)
    : QWidget(parent), size_(size), image_(BundleAssetSource::resourcePath(QString::fromLatin1(kAssetKey))) {
  ensureComponentAccessibility();
  const int edge = static_cast<int>(std::ceil(size_));
  setFixedSize(edge, edge);
}

QSize MovaroLogo::sizeHint() const {
  const int edge = static_cast<int>(std::ceil(size_));
  return QSize(edge, edge);
}

QString MovaroLogo::label() const { return l10n::MovaroL10n::l10n(this)->appName(); }

void MovaroLogo::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.drawPixmap(QRectF(0, 0, size_, size_), image_, QRectF(image_.rect()));
}

}  // namespace movaro
