/*
 * Covers three small pieces used around the helper: choosing the install prompt text, deriving
 * bundle and system paths from a Brand, and reading the macOS version of the simulated machine.
 * Each is called directly on literal inputs or a temporary folder.
 */
#include <QFile>
#include <QTemporaryDir>
#include <QVariantMap>
#include <gtest/gtest.h>

#include "Brand.h"
#include "InstallPrompt.h"
#include "SystemInfo.h"

namespace movaro::runner {
namespace {

// The saved label is used only when the value is a map of texts with a non-empty
// helperInstallPrompt; a null variant or an empty string falls back to the built-in sentence.
TEST(InstallPrompt, SavedLabelOrTheBuiltInSentence) {
  const auto fallback = QStringLiteral("Movaro 沐岚 需要安装连接服务（只需一次）。");
  const QVariantMap saved{{QStringLiteral("connect"), QStringLiteral("Connect")},
                          {QStringLiteral("helperInstallPrompt"), QStringLiteral("Movaro needs its helper.")}};
  EXPECT_EQ(helperInstallPrompt(saved), QStringLiteral("Movaro needs its helper."));
  EXPECT_EQ(helperInstallPrompt(QVariant()), fallback);
  EXPECT_EQ(helperInstallPrompt(QVariantMap{{QStringLiteral("helperInstallPrompt"), QString()}}), fallback);
  auto mixed = saved;
  mixed.insert(QStringLiteral("count"), 3);
  EXPECT_EQ(helperInstallPrompt(mixed), fallback) << "a map whose values are not all texts counts as missing";
}

// bundleOf climbs to the enclosing .app folder and gives nothing for a path outside any bundle.
// With a relocated root of /tmp/r, system paths sit under /tmp/r, the install log sits under its
// home folder, and the helper folder follows the resource folder. With no resource folder there is
// no bundled helper folder.
TEST(Brand, PathsOfABundleAndOfTheSandbox) {
  EXPECT_EQ(Brand::bundleOf(QStringLiteral("/Applications/Movaro.app/Contents/MacOS/movaro")),
            QStringLiteral("/Applications/Movaro.app"));
  EXPECT_EQ(Brand::bundleOf(QStringLiteral("/usr/local/bin/movaro")), std::nullopt);
  const Brand brand(SystemPaths::relocated(QStringLiteral("/tmp/r"), QStringLiteral("/tools")),
                    Brand::resourceDirOf(QStringLiteral("/A/Movaro.app")));
  EXPECT_EQ(brand.socketPath(), QStringLiteral("/tmp/r/Library/Application Support/Movaro/run/helper.sock"));
  EXPECT_EQ(brand.kernelLogPath(), QStringLiteral("/tmp/r/Library/Application Support/Movaro/run/orvo-core.log"));
  EXPECT_EQ(brand.helperLogPath(), QStringLiteral("/tmp/r/Library/Application Support/Movaro/run/helper.log"));
  EXPECT_EQ(brand.helperInstallLog(), QStringLiteral("/tmp/r/home/Library/Logs/Movaro/helper-install.log"));
  EXPECT_EQ(brand.bundledHelperDir(), QStringLiteral("/A/Movaro.app/Contents/Resources/helper"));
  EXPECT_EQ(brand.installedCore(),
            QStringLiteral("/tmp/r/Library/PrivilegedHelperTools/com.movaro.mobileclient.mac.helper/movaro-core"));
  EXPECT_EQ(brand.launchDaemonPlist(), QStringLiteral("/tmp/r/Library/LaunchDaemons/com.movaro.mobileclient.mac.helper.plist"));
  EXPECT_EQ(Brand(SystemPaths::real(QStringLiteral("/Users/u")), std::nullopt).bundledHelperDir(), std::nullopt);
}

// Without system.json the simulated Mac reports 14.4.1, and a two-part version such as 13.6 is
// padded to 13.6.0.
TEST(OsVersion, FromTheSimulatedMac) {
  QTemporaryDir root;
  EXPECT_EQ(MacsimOsVersion(root.path()).productVersion(), QStringLiteral("14.4.1"));
  QFile f(root.filePath(QStringLiteral("system.json")));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(R"({"product_version": "13.6"})");
  f.close();
  EXPECT_EQ(MacsimOsVersion(root.path()).productVersion(), QStringLiteral("13.6.0"));
}

}  // namespace
}  // namespace movaro::runner
