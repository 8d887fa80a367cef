#pragma once

#include "assets/asset_source.h"

namespace movaro {

// The assets bundled into the application as Qt resources, under ":/" + key.
class BundleAssetSource final : public AssetSource {
 public:
  QCoro::Task<QByteArray> load(QString key) override;

  // The resource path of a key, for readers that take a file name (QSvgRenderer, QImage).
  static QString resourcePath(const QString& key);
  // Synchronous read; throws AssetLoadException.
  static QByteArray read(const QString& key);
};

}  // namespace movaro
