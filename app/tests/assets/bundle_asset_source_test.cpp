/*
 * Checks that the bundled asset source returns the stored bytes for a known key, and that awaiting
 * a load of a bad key raises an AssetLoadException carrying that same key.
 */
#include "assets/bundle_asset_source.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

namespace movaro {
namespace {

TEST(BundleAssetSourceTest, LoadsBundledBytes) {
  BundleAssetSource source;
  const QByteArray bytes = QCoro::waitFor(source.load(QStringLiteral("assets/flags/jp.svg")));
  EXPECT_TRUE(bytes.startsWith("<svg"));
}

// Awaited inside a coroutine: the failure must travel through co_await.
QCoro::Task<bool> failsToLoad(AssetSource& source, QString key) {
  try {
    co_await source.load(key);
  } catch (const AssetLoadException& failure) {
    co_return failure.key() == key;
  }
  co_return false;
}

TEST(BundleAssetSourceTest, MissingOrAbsoluteKeysFail) {
  BundleAssetSource source;
  // Only relative keys of files in the bundle load: an unknown file, a filesystem path, a key
  // already carrying the resource prefix and the empty key all fail alike.
  for (const QString& key : {QStringLiteral("assets/flags/xx.svg"), QStringLiteral("/etc/hostname"),
                             QStringLiteral(":/assets/flags/jp.svg"), QString()}) {
    EXPECT_TRUE(QCoro::waitFor(failsToLoad(source, key))) << key.toStdString();
  }
}

}  // namespace
}  // namespace movaro
