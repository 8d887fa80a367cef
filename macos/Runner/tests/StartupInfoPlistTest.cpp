// Movaro started in this process over a bundle whose Info.plist states its version as a number:
// the start goes on, the value counts as missing, the log says why, and App keeps its own version.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>

#include "HelperClient.h"
#include "RecordingLog.h"
#include "Startup.h"
#include "app_version.h"
#include "core/async/fake_scheduler.h"
#include "main/app_main.h"
#include "platform/macos/mac_tunnel_platform.h"
#include "support/run_until_done.h"

namespace movaro::runner::testing {
namespace {

class StartupInfoPlist : public ::testing::Test {
 protected:
  StartupInfoPlist() {
    for (const auto& [name, value] : {std::pair{"MOVARO_DEV_ROOT", root.path()},
                                      std::pair{"MOVARO_TOOLS_DIR", QStringLiteral(MACSIM_DIR)},
                                      std::pair{"MACSIM_ROOT", root.path() + QStringLiteral("/macsim")}})
      qputenv(name, value.toUtf8());
  }
  ~StartupInfoPlist() override {
    platform.reset();
    startup.reset();
    for (const char* name : {"MOVARO_DEV_ROOT", "MOVARO_TOOLS_DIR", "MACSIM_ROOT"}) qunsetenv(name);
  }

  // A bundle under the sandbox's Applications with `plist` as its Info.plist; gives its executable.
  QString bundleWith(const QByteArray& plist) {
    const QString contents = root.path() + QStringLiteral("/Applications/Movaro.app/Contents");
    EXPECT_TRUE(QDir().mkpath(contents + QStringLiteral("/MacOS")));
    QFile file(contents + QStringLiteral("/Info.plist"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(plist);
    return contents + QStringLiteral("/MacOS/movaro");
  }

  void start(const QString& executable) {
    Startup::Options options;
    options.arguments = {QStringLiteral("movaro")};
    options.executable = executable;
    options.withStatusItem = false;
    options.scheduler = &scheduler;
    options.exit = [](int) {};
    options.log = log;
    options.hostApp = [this](AppHost host) {
      handed = std::pair{host.appVersion, host.appBuild};
      platform = std::make_unique<MacTunnelPlatform>(host.messenger, scheduler);
      return new QWidget;
    };
    startup = std::make_unique<Startup>(std::move(options));
    ASSERT_TRUE(startup->start());
  }

  QStringList environmentReport() {
    std::optional<QStringList> lines;
    startup->helper().environmentReport([&lines](QStringList report) { lines = std::move(report); });
    QElapsedTimer guard;
    guard.start();
    while (!lines && guard.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return lines.value_or(QStringList{});
  }

  QTemporaryDir root;
  // Never advanced: nothing here waits on time.
  FakeScheduler scheduler;
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  std::unique_ptr<Startup> startup;
  std::unique_ptr<MacTunnelPlatform> platform;
  std::optional<std::pair<QString, QString>> handed;
};

TEST_F(StartupInfoPlist, AVersionThatIsNoTextCountsAsMissingAndTheStartGoesOn) {
  start(bundleWith(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleExecutable</key><string>movaro</string>
  <key>CFBundleShortVersionString</key><integer>3</integer>
  <key>CFBundleVersion</key><string>7</string>
</dict></plist>
)"));

  // App is handed the build number and no version, so it keeps its own.
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->first, QString());
  EXPECT_EQ(handed->second, QStringLiteral("7"));
  EXPECT_EQ(AppSettings{}.appVersion, QString::fromLatin1(kAppVersion));
  EXPECT_EQ(log->lines().filter(QStringLiteral("CFBundleShortVersionString")),
            QStringList{QStringLiteral("[Movaro] Info.plist 里的 CFBundleShortVersionString 不是文本(是 number),当作没有")});
  EXPECT_TRUE(log->lines().filter(QStringLiteral("CFBundleVersion")).isEmpty()) << log->lines().join(u'\n').toStdString();

  // The helper's environment report writes the missing version as such.
  const QStringList report = environmentReport();
  EXPECT_EQ(report.filter(QStringLiteral("App: ")).value(0).section(QStringLiteral("，"), 0, 0), QStringLiteral("App: ? (7)"))
      << report.join(u'\n').toStdString();

  // The tunnel channel answers App's version question with no name (App's platform then names its
  // fallback) and the build.
  ASSERT_NE(platform, nullptr);
  const AppInfo info = test_support::runUntilDone(platform->appInfo(), std::chrono::milliseconds(10000));
  EXPECT_EQ(info.version, QStringLiteral("0.1.0"));
  EXPECT_EQ(info.build, QStringLiteral("7"));
}

TEST_F(StartupInfoPlist, TheStatedVersionReachesApp) {
  start(bundleWith(R"(<plist version="1.0"><dict>
  <key>CFBundleShortVersionString</key><string>0.3.1</string>
  <key>CFBundleVersion</key><string>8</string>
</dict></plist>
)"));
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(*handed, (std::pair{QStringLiteral("0.3.1"), QStringLiteral("8")}));
  EXPECT_TRUE(log->lines().filter(QStringLiteral("Info.plist")).isEmpty()) << log->lines().join(u'\n').toStdString();
  EXPECT_EQ(environmentReport().filter(QStringLiteral("App: ")).value(0).section(QStringLiteral("，"), 0, 0),
            QStringLiteral("App: 0.3.1 (8)"));
}

}  // namespace
}  // namespace movaro::runner::testing
