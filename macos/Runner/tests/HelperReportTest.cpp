/*
 * Exercises HelperClient::environmentReport over an InstallRig layout: the full report when
 * nothing is installed, file sizes and log tails after a successful prepare, quarantine marks on
 * the engine and the app bundle, a socket file nobody answers on, and an older helper seen from a
 * translocated app. Each report is gathered by running the event loop until the client's callback
 * delivers its lines.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "HelperInstallRig.h"

namespace movaro::runner::testing {
namespace {

// Waits on the event loop for the callback. After a failed expectation it returns an empty list,
// so the later checks fail instead of crashing.
QStringList reportOf(HelperClient& client) {
  std::optional<QStringList> got;
  client.environmentReport([&](QStringList lines) { got = lines; });
  EXPECT_TRUE(spinUntil([&] { return got.has_value(); }));
  return got.value_or(QStringList());
}

// Sets an empty-valued attribute under this name directly. The assertions below show that
// HelperClient::hasQuarantine detects it.
void quarantine(const QString& path) {
  ASSERT_EQ(::setxattr(path.toLocal8Bit().constData(), "user.com.apple.quarantine", "", 0, 0), 0);
}

TEST(EnvironmentReport, NothingInstalled) {
  InstallRig rig;
  const auto& brand = rig.client->brand();
  // The whole list is compared in order, so any added, removed or reordered line fails this test.
  EXPECT_EQ(reportOf(*rig.client),
            (QStringList{
                QStringLiteral("系统: macOS 14.4.1（x86_64）"),
                QStringLiteral("App: 1.2.0 (120)，路径 ") + rig.bundle,
                QStringLiteral("期望小助手版本: 36"),
                QStringLiteral("App 隔离标记: 无"),
                QStringLiteral("未装: ") + brand.installedHelper(),
                QStringLiteral("未装: ") + brand.installedCore(),
                QStringLiteral("未装: ") + brand.launchDaemonPlist(),
                QStringLiteral("小助手通信入口: 不在（没跑起来或没装）"),
            }));
}

TEST(EnvironmentReport, InstalledHelperWithItsLogs) {
  InstallRig rig;
  // `prepare` returns nullopt on success.
  ASSERT_EQ(rig.prepare(), std::nullopt);
  const auto& brand = rig.client->brand();
  const auto lines = reportOf(*rig.client);
  const auto size = [](const QString& p) { return QString::number(QFileInfo(p).size()); };
  EXPECT_TRUE(lines.contains(QStringLiteral("已装: %1 %2 字节").arg(brand.installedHelper(), size(brand.installedHelper()))));
  EXPECT_TRUE(lines.contains(QStringLiteral("已装: %1 %2 字节").arg(brand.installedCore(), size(brand.installedCore()))));
  EXPECT_TRUE(lines.contains(QStringLiteral("已装: %1 %2 字节").arg(brand.launchDaemonPlist(), size(brand.launchDaemonPlist()))));
  EXPECT_TRUE(lines.contains(QStringLiteral("小助手通信入口: 在")));
  EXPECT_TRUE(lines.contains(QStringLiteral("实际装着的版本: 36")));
  // The install-output section must come before the helper-log section. The helper log holds at
  // most 15 lines, each indented by two spaces.
  const auto install = lines.indexOf(QStringLiteral("最近一次安装的输出（末尾）:"));
  ASSERT_GE(install, 0);
  EXPECT_TRUE(lines.contains(QStringLiteral("  ✓ 连接服务已装好")));
  const auto helperLog = lines.indexOf(QStringLiteral("小助手日志（末尾）:"));
  ASSERT_GT(helperLog, install);
  EXPECT_TRUE(lines.at(helperLog + 1).startsWith(QStringLiteral("  ")));
  EXPECT_LE(lines.size() - helperLog - 1, 15);

  // A quarantined engine and a quarantined application bundle.
  quarantine(brand.installedCore());
  quarantine(rig.bundle);
  const auto marked = reportOf(*rig.client);
  EXPECT_TRUE(marked.contains(QStringLiteral("已装: %1 %2 字节  ★仍带隔离标记（会被系统拒绝运行）")
                                  .arg(brand.installedCore(), size(brand.installedCore()))));
  EXPECT_TRUE(marked.contains(QStringLiteral("App 隔离标记: 有（下载来的包都会有，安装时会被清掉）")));
  EXPECT_TRUE(HelperClient::hasQuarantine(brand.installedCore()));
  // Only the core was marked, so the helper still reads as clean.
  EXPECT_FALSE(HelperClient::hasQuarantine(brand.installedHelper()));
}

// bind creates the socket file and the descriptor is closed without listen. The entry therefore
// exists ("在"), but nothing answers, giving the "连不上" version line.
TEST(EnvironmentReport, SocketThatNobodyServes) {
  InstallRig rig;
  QDir().mkpath(QString::fromStdString(rig.sandbox.runDir()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", rig.sandbox.sock().c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  const auto lines = reportOf(*rig.client);
  EXPECT_TRUE(lines.contains(QStringLiteral("小助手通信入口: 在")));
  EXPECT_TRUE(lines.contains(QStringLiteral("实际装着的版本: 连不上（入口在但没人应答）")));
}

TEST(EnvironmentReport, OlderHelperAndTranslocatedApp) {
  // The argument places the bundle under an AppTranslocation path. The fake helper answers version
  // 35 against the expected 36.
  InstallRig rig(QStringLiteral("AppTranslocation/5A1B"));
  const auto old = rig.fakeHelper(replyWith(R"({"ok":true,"data":"35"})"));
  const auto lines = reportOf(*rig.client);
  EXPECT_TRUE(lines.contains(QStringLiteral("实际装着的版本: 35（和期望的对不上，连接时会自动升级）")));
  EXPECT_TRUE(lines.contains(
      QStringLiteral("★App 正在「随机只读路径」里运行（没拖进「应用程序」就直接打开了），登录自启写不进去")));
}

}  // namespace
}  // namespace movaro::runner::testing
