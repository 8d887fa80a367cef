#include "assets/bundle_asset_source.h"

#include <QFile>

namespace movaro {

QString BundleAssetSource::resourcePath(const QString& key) { return QStringLiteral(":/") + key; }

QByteArray BundleAssetSource::read(const QString& key) {
  // Keys are relative; a leading "/" or ":" would reach outside the bundle's naming.
  if (key.isEmpty() || key.startsWith(u'/') || key.startsWith(u':')) throw AssetLoadException(key);
  QFile file(resourcePath(key));
  if (!file.open(QIODevice::ReadOnly)) throw AssetLoadException(key);
  return file.readAll();
}

QCoro::Task<QByteArray> BundleAssetSource::load(QString key) { co_return read(key); }

}  // namespace movaro
