// App's entry against a scripted native side, a scripted window on two displays and virtual time.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QMainWindow>
#include <QTemporaryDir>

#include "adapter_fixture.h"
#include "app/movaro_app.h"
#include "app/movaro_shell.h"
#include "app/shell_sheets.h"
#include "core/async/fake_scheduler.h"
#include "fake_system_appearance.h"
#include "fake_window_control.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "main/app_main.h"
#include "runtime_harness.h"
#include "support/run_until_done.h"
#include "ui/movaro_sheet.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test_support::PeerAnswer;
using test_support::ScriptedPeer;
namespace cv = channels;

std::unique_ptr<l10n::AppLocalizations> catalogueFor(const QString& language) {
  return l10n::lookupAppLocalizations(l10n::AppLocale{language, {}, {}});
}

TEST(WindowPreparation, CentresOnTheDisplayUnderThePointer) {
  struct Case {
    const char* name;
    QPoint pointer;
    QPoint expected;
  };
  const DisplayInfo primary = test::FakeWindowControl::primary();
  const DisplayInfo secondary = test::FakeWindowControl::secondary();
  auto centred = [](const DisplayInfo& d) {
    const QRect area = d.visibleArea.value_or(d.frame);
    return QPoint(area.x() + (area.width() - 1040) / 2, area.y() + (area.height() - 840) / 2);
  };
  const Case cases[] = {
      {"primary", primary.frame.center(), centred(primary)},
      {"second display", secondary.frame.center(), centred(secondary)},
      {"off every display", QPoint(-5000, -5000), centred(primary)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeWindowControl window;
    window.maximize();
    window.setCursor(c.pointer);
    window.clearCalls();
    test_support::runUntilDone(prepareWindow(window));
    EXPECT_EQ(window.position(), c.expected);
    EXPECT_EQ(window.size(), QSize(1040, 840));
    EXPECT_EQ(window.minimumSize(), QSize(360, 440));
    EXPECT_EQ(window.backgroundColor().alpha(), 0);
    EXPECT_EQ(window.title(), u"Movaro 沐岚"_qs);
    EXPECT_EQ(window.titleBarStyle(), TitleBarStyle::hidden);
    EXPECT_FALSE(window.isMaximized());
    EXPECT_EQ(window.callCount(u"show"_qs), 0);  // showing is the start-up's decision
  }
}

// One start of App in a host window over a scripted native side.
struct Launch {
  explicit Launch(bool hidden, const QByteArray& storedPreferences = {}) {
    const QString root = dir.path();
    if (!storedPreferences.isEmpty()) {
      QFile file(root + u"/preferences.plist"_qs);
      EXPECT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(storedPreferences);
    }
    QDir().mkpath(root + u"/support"_qs);
    QDir().mkpath(root + u"/logs"_qs);
    peer.script("bridge/vpn", "directories",
                PeerAnswer::ok(cv::Value{{"support", (root + u"/support"_qs).toStdString()},
                                         {"logs", (root + u"/logs"_qs).toStdString()},
                                         {"cache", (root + u"/cache"_qs).toStdString()}}));
    peer.script("bridge/tray", "launchInfo", PeerAnswer::ok(cv::Value{{"hidden", hidden}}));
    peer.serveEvents();
    AppSettings settings;
    settings.preferencesFile = root + u"/preferences.plist"_qs;
    settings.clockSources = DefaultClockCalibrator::Sources{u"127.0.0.1:1"_qs, {}};
    AppHost host{pair.app(), fake, [this](int status) { exitStatus = status; }};
    host.windowControl = [this](QWidget&) {
      auto made = std::make_unique<test::FakeWindowControl>();
      window = made.get();
      return made;
    };
    host.appearance = [this] {
      auto made = std::make_unique<test::FakeSystemAppearance>();
      appearance = made.get();
      return made;
    };
    host.settings = settings;
    hostWindow.setCentralWidget(startMovaroApp(std::move(host)));
  }

  MovaroApp* app() const { return hostWindow.findChild<MovaroApp*>(); }
  bool labelsPushed() const { return !peer.callsOf("labels").empty(); }
  // The menu-bar item's "open" label as last pushed, empty before any.
  QString openLabel() const {
    const auto calls = peer.callsOf("labels");
    if (calls.empty()) return {};
    return QString::fromStdString(calls.back().call.arguments.value("open", std::string()));
  }

  void advance(std::chrono::milliseconds by) {
    for (auto moved = 0ms; moved < by; moved += 100ms) {
      fake.advance(100ms);
      test_support::pumpPosted();
    }
  }

  QTemporaryDir dir;
  FakeScheduler fake{Instant::fromMillisSinceEpoch(1767225600000)};
  cv::MessengerPair pair;
  ScriptedPeer peer{pair.native(), {"bridge/vpn", "bridge/secure", "bridge/tray", "bridge/notify"}};
  QMainWindow hostWindow;
  test::FakeWindowControl* window = nullptr;
  test::FakeSystemAppearance* appearance = nullptr;
  std::optional<int> exitStatus;
};

TEST(AppEntry, ShownOnceAfterPreparationUnlessLaunchedHidden) {
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "--tray" : "normal");
    Launch launch(hidden);
    // The labels reach the native side over the channel, a turn of the event loop later.
    EXPECT_NO_THROW(test_support::pumpUntil(launch.fake, [&] { return launch.labelsPushed(); }));
    if (hidden) {
      launch.advance(2s);
      // Nothing shows, so no interface is built; the window's own preparation still ran.
      EXPECT_EQ(launch.app(), nullptr);
      ASSERT_NE(launch.window, nullptr);
      EXPECT_EQ(launch.window->size(), QSize(1040, 840));
    } else {
      test_support::pumpUntil(launch.fake, [&] { return launch.app() != nullptr; });
    }
    ASSERT_NE(launch.window, nullptr);
    EXPECT_EQ(launch.window->callCount(u"show"_qs), hidden ? 0 : 1);
    if (!hidden) {
      // Sized and placed before it was shown.
      const QStringList calls = launch.window->calls();
      const auto shown = calls.indexOf(u"show()"_qs);
      ASSERT_GE(shown, 0);
      for (const QString& call : calls.mid(shown + 1)) EXPECT_FALSE(call.startsWith(u"setSize"_qs)) << call.toStdString();
    }
    EXPECT_FALSE(launch.exitStatus);
  }
}

// Launched to the menu bar only: the tray's texts follow the language with no interface built,
// and the interface is built when the window first shows, in the language of that moment.
TEST(AppEntry, MenuBarOnlyBuildsTheInterfaceAtTheWindowsFirstShow) {
  Launch launch(true);
  test_support::pumpUntil(launch.fake, [&] { return launch.labelsPushed(); });
  EXPECT_EQ(launch.openLabel(), catalogueFor(u"en"_qs)->trayOpenApp());
  ASSERT_NE(launch.appearance, nullptr);
  launch.appearance->setLocales({l10n::AppLocale{u"de"_qs, {}, {}}});
  test_support::pumpUntil(launch.fake,
                          [&] { return launch.openLabel() == catalogueFor(u"de"_qs)->trayOpenApp(); });
  EXPECT_EQ(launch.app(), nullptr);

  launch.hostWindow.show();
  ASSERT_NE(launch.app(), nullptr);
  EXPECT_EQ(launch.app()->language(), AppLanguage::german);
  EXPECT_TRUE(launch.app()->isVisible());
  test_support::pumpUntil(launch.fake, [&] { return launch.app()->shell()->profile().has_value(); });
  // Once built, the interface keeps the labels; a second show builds nothing new.
  MovaroApp* built = launch.app();
  launch.hostWindow.hide();
  launch.hostWindow.show();
  EXPECT_EQ(launch.hostWindow.findChildren<MovaroApp*>().size(), 1);
  EXPECT_EQ(launch.app(), built);
  const auto pushes = launch.peer.callsOf("labels").size();
  launch.appearance->setLocales({l10n::AppLocale{u"ja"_qs, {}, {}}});
  test_support::pumpUntil(launch.fake,
                          [&] { return launch.openLabel() == catalogueFor(u"ja"_qs)->trayOpenApp(); });
  EXPECT_GT(launch.peer.callsOf("labels").size(), pushes);
  EXPECT_EQ(launch.app()->language(), AppLanguage::japanese);
  launch.hostWindow.hide();
}

// The host's settings are the ones used: the preferences come from its file.
TEST(AppEntry, UsesThePreferencesFileItIsGiven) {
  Launch launch(false, R"({"movaro.language": "zh-Hant"})");
  test_support::pumpUntil(launch.fake, [&] { return launch.app() != nullptr; });
  EXPECT_EQ(launch.app()->language(), AppLanguage::traditionalChinese);
}

// The main menu's about item opens the shell's about sheet, as Settings does; before the
// interface is attached it does nothing.
TEST(AppEntry, TheMenusAboutOpensTheShellsAboutSheet) {
  Launch launch(false);
  QWidget* root = launch.hostWindow.centralWidget();
  openMovaroAbout(root);
  EXPECT_TRUE(launch.hostWindow.findChildren<MovaroSheet*>().isEmpty());
  test_support::pumpUntil(launch.fake, [&] { return launch.app() && launch.app()->shell()->profile(); });
  openMovaroAbout(root);
  const auto sheets = launch.hostWindow.findChildren<MovaroSheet*>();
  ASSERT_EQ(sheets.size(), 1);
  EXPECT_NE(sheets.front()->findChild<AboutContent*>(), nullptr);
  EXPECT_EQ(sheets.front()->title(), l10n::MovaroL10n::l10n(launch.app())->aboutTitle());
  openMovaroAbout(nullptr);
}

// The image reader's limit is process-wide: the start sets it on the main thread, so that the QR
// reader's workers only read it. A 16-bit image at the QR pixel limit needs 229 MiB.
TEST(AppEntry, StartAllowsTheImageReaderTheQrPixelLimit) {
  const int before = QImageReader::allocationLimit();
  QImageReader::setAllocationLimit(128);
  {
    Launch launch(false);
    EXPECT_EQ(QImageReader::allocationLimit(), 230);
  }
  QImageReader::setAllocationLimit(before);
}

TEST(AppEntry, InterfaceAppearsAtTheLatestEightSecondsIntoAHangingStart) {
  Launch launch(false);
  // The native side never answers the start's two platform queries (each waited for up to 8 s).
  launch.peer.script("bridge/vpn", "appVersion", PeerAnswer::never());
  launch.peer.script("bridge/tray", "autoStartGet", PeerAnswer::never());
  test_support::pumpUntil(launch.fake, [&] { return launch.peer.pendingAnswers() > 0; });
  EXPECT_EQ(launch.app(), nullptr);
  launch.advance(7900ms);
  EXPECT_EQ(launch.app(), nullptr);
  launch.advance(200ms);
  EXPECT_NE(launch.app(), nullptr);
  EXPECT_NO_THROW(test_support::pumpUntil(launch.fake, [&] { return launch.labelsPushed(); }));
}

TEST(AppEntry, NoEngineAtAllEndsTheProcessWithAFailure) {
  // Neither the native side's directories nor a private temporary directory for the inert set:
  // the temporary directory is a plain file.
  QTemporaryDir scratch;
  QFile plain(scratch.path() + u"/not-a-directory"_qs);
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  const QByteArray savedTmp = qgetenv("TMPDIR");
  qputenv("TMPDIR", QFile::encodeName(plain.fileName()));
  {
    Launch launch(false);
    launch.peer.script("bridge/vpn", "directories", PeerAnswer::error("io", "disk gone"));
    test_support::pumpUntil(launch.fake, [&] { return launch.exitStatus.has_value(); });
    EXPECT_EQ(launch.exitStatus, 1);
    EXPECT_EQ(launch.app(), nullptr);
  }
  if (savedTmp.isEmpty()) {
    qunsetenv("TMPDIR");
  } else {
    qputenv("TMPDIR", savedTmp);
  }
}

}  // namespace
}  // namespace movaro
