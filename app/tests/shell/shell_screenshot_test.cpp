/*
 * Renders the shell across fixed lists of window sizes and pages, drawer states, themes and
 * languages, and sheets. Each case builds a fresh ShellRig from one connected demo state, opens
 * its page or sheet and flushes. shoot then moves the clock 400 ms, grabs the window and checks
 * the image matches the window's size. A PNG is written only when MOVARO_SCREENSHOT_DIR is set, so
 * a broken paint still fails without it. The sheet cases give the engine app info before launch.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QPixmap>

#include "app/shell_sheets.h"
#include "engine_state_builders.h"
#include "shell_rig.h"
#include "ui/movaro_sheet.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test::prompted;
using test::ShellRig;

// Saves the whole window as NAME.png in $MOVARO_SCREENSHOT_DIR; renders it in any case, so a
// broken paint fails here too.
void shoot(ShellRig& rig, const QString& name) {
  // Lets animations started by the case run to their end on virtual time before the grab.
  rig.advance(400ms);
  const QPixmap image = rig.app->grab();
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), rig.app->size());
  const QString dir = qEnvironmentVariable("MOVARO_SCREENSHOT_DIR");
  // Without the variable the checks above still run, but no file is written.
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  // The "shell-" prefix keeps these files apart from the fit test's "fit-" files in a shared
  // folder.
  EXPECT_TRUE(image.save(QDir(dir).filePath(QStringLiteral("shell-") + name + QStringLiteral(".png"))));
}

EngineState demoState(AppLanguage language = AppLanguage::english,
                      Appearance appearance = Appearance::light) {
  EngineState state =
      test::withLatency(test::withPhase(test::engineStateOf(2, 4), DisplayPhase::connected), "s0-0", 84);
  // A fixed connectedSince instead of one read from a clock, so every shot is built from the same
  // state.
  state.connectedSince = Instant::fromMillisSinceEpoch(1735689600000 - 754000);
  state.preferences.language = language;
  state.preferences.appearance = appearance;
  return state;
}

// Cases at widths from 1040 down to 360, some with the drawer open.
TEST(ShellScreenshotTest, WindowSizesAndPages) {
  struct Case {
    const char* name;
    QSize size;
    MovaroPage page;
    bool drawer;
  };
  const Case cases[] = {
      {"1040-home", {1040, 840}, MovaroPage::home, false},
      {"1040-subscriptions", {1040, 840}, MovaroPage::subscriptions, false},
      {"1040-settings", {1040, 840}, MovaroPage::settings, false},
      {"800-home", {800, 840}, MovaroPage::home, false},
      {"650-home", {650, 840}, MovaroPage::home, false},
      {"650-home-drawer", {650, 840}, MovaroPage::home, true},
      {"360x440-home", {360, 440}, MovaroPage::home, false},
      {"360x440-drawer", {360, 440}, MovaroPage::settings, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case, so no page, drawer or sheet carries over.
    ShellRig rig(demoState());
    rig.launch(c.size);
    rig.controller->setPage(c.page);
    rig.flush();
    if (c.drawer) {
      // Opened after the page switch; the assert makes a drawer that does not open at that size
      // fail before the shot is taken.
      rig.shell().openDrawer();
      ASSERT_TRUE(rig.shell().isDrawerOpen());
    }
    shoot(rig, QString::fromLatin1(c.name));
  }
}

TEST(ShellScreenshotTest, ThemesAndLanguages) {
  struct Case {
    const char* name;
    AppLanguage language;
    Appearance appearance;
    MovaroPage page;
  };
  const Case cases[] = {
      {"dark-home", AppLanguage::english, Appearance::dark, MovaroPage::home},
      {"dark-settings", AppLanguage::english, Appearance::dark, MovaroPage::settings},
      {"zh-Hans-home", AppLanguage::simplifiedChinese, Appearance::light, MovaroPage::home},
      {"zh-Hans-settings", AppLanguage::simplifiedChinese, Appearance::light, MovaroPage::settings},
      {"zh-Hant-home", AppLanguage::traditionalChinese, Appearance::light, MovaroPage::home},
      {"zh-Hant-subscriptions", AppLanguage::traditionalChinese, Appearance::dark, MovaroPage::subscriptions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRig rig(demoState(c.language, c.appearance));
    // Launched at the default 1040 by 840, so only language and appearance differ between these
    // shots.
    rig.launch();
    rig.controller->setPage(c.page);
    rig.flush();
    shoot(rig, QString::fromLatin1(c.name));
  }
}

TEST(ShellScreenshotTest, SheetsOfTheShell) {
  struct Case {
    const char* name;
    AppLanguage language;
    Appearance appearance;
    std::function<void(ShellRig&)> open;
  };
  const Case cases[] = {
      {"sheet-menu-bar", AppLanguage::english, Appearance::light,
       [](ShellRig& r) { r.shell().openMenuBarSheet(); }},
      {"sheet-about", AppLanguage::english, Appearance::light, [](ShellRig& r) { r.shell().openAbout(); }},
      {"sheet-about-dark", AppLanguage::english, Appearance::dark,
       [](ShellRig& r) { r.shell().openAbout(); }},
      {"sheet-link-error", AppLanguage::english, Appearance::light,
       [](ShellRig& r) { r.engine.emitEvent(ImportErrorEvent{QStringLiteral("无法识别这个链接。")}); }},
      {"sheet-link-error-zh-Hant", AppLanguage::traditionalChinese, Appearance::light,
       [](ShellRig& r) { r.engine.emitEvent(ImportErrorEvent{QStringLiteral("无法识别这个链接。")}); }},
      {"sheet-update-prompt", AppLanguage::english, Appearance::light,
       [](ShellRig& r) { r.updates.setFields(prompted()); }},
      {"sheet-update-prompt-zh-Hans", AppLanguage::simplifiedChinese, Appearance::dark,
       [](ShellRig& r) { r.updates.setFields(prompted()); }},
      {"sheet-diagnostic-log", AppLanguage::english, Appearance::light,
       [](ShellRig& r) {
         r.shell().openDiagnosticLog();
         // Given after the sheet opens, so the shot shows these two lines in the log.
         r.engine.completeDiagnosticText(
             QStringLiteral("2025-01-01 08:00:01.120 [INFO] engine: 已连接\n"
                            "2025-01-01 08:00:02.410 [WARN] latency: 超时"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRig rig(demoState(c.language, c.appearance));
    // Set on the engine before launch, so the about sheet has a version and kernel text from its
    // first frame.
    AppInfo info;
    info.version = QStringLiteral("0.2.0");
    info.kernel = QStringLiteral("movaro-core 1.9.3 (go1.22.5, darwin/amd64)");
    rig.engine.setAppInfo(info);
    rig.launch();
    c.open(rig);
    rig.flush();
    // Every case must leave a sheet on top, whether it opened directly, through an engine event or
    // from an update prompt.
    ASSERT_NE(rig.topSheet(), nullptr);
    shoot(rig, QString::fromLatin1(c.name));
  }
}

}  // namespace
}  // namespace movaro
