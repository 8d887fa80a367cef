/*
 * Checks that each scene fits the window in every language but the first of allAppLanguages, at
 * each size from test::fitSizes. A scene is a page or sheet opened over a connected, disconnected,
 * failed or empty engine state. For each scene and size, a fresh ShellRig is built from the
 * scene's state with the language set, launched at that size, opened, flushed and advanced 400 ms.
 * The widget_fit helpers then report widgets beyond the window, widgets outside their parent and
 * cut texts. On the home page with no sheet open, the connect switch must also lie whole in the
 * visible area.
 */
#include <gtest/gtest.h>

#include <functional>

#include <QAbstractButton>
#include <QDir>
#include <QPixmap>
#include <QScrollArea>

#include "app/shell_sheets.h"
#include "core/async/detach.h"
#include "engine_state_builders.h"
#include "pages/home_page.h"
#include "pages/settings_page.h"
#include "pages/subscription_detail_sheet.h"
#include "pages/subscription_flow.h"
#include "shell_rig.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_switch.h"
#include "ui/movaro_text.h"
#include "widget_fit.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test::ShellRig;

// Every page and sheet, in every language, at the narrowest and a wide window: nothing may lie
// beyond the window's edges, and a text is never cut without its ellipsis.

struct Scene {
  // Joined into the trace and the screenshot file name, so names must differ between scenes or
  // their saved images overwrite one another.
  const char* name;
  // Copied per run, because the test writes the language into the copy before building the rig.
  EngineState state;
  // Runs after launch and before the flush and the 400 ms advance, so it may post work or start
  // animations that settle later.
  std::function<void(ShellRig&)> open;
};

// Connected, passed through withLatency with "s0-0" and 84, and given a fixed connectedSince
// rather than one read from a clock, so every run builds the same state.
EngineState connectedState() {
  EngineState state =
      test::withLatency(test::withPhase(test::engineStateOf(2, 4), DisplayPhase::connected), "s0-0", 84);
  state.connectedSince = Instant::fromMillisSinceEpoch(1735689600000 - 754000);
  return state;
}

// The failure message is one long run of text without spaces, which the fit checks must find
// wrapped or elided within the narrowest window.
EngineState failedState() {
  return test::withPhase(test::engineStateOf(2, 4), DisplayPhase::failed,
                         QStringLiteral("连接超时：代理核心没有在规定时间内启动，请检查网络后重试"));
}

EngineState disconnectedState() {
  return test::engineStateOf(2, 4);
}

// Returns a copy of the shell's profile; the rig must already be launched, since shell() and
// profile() are dereferenced.
LayoutProfile profileOf(ShellRig& rig) {
  return *rig.shell().profile();
}
QWidget* context(ShellRig& rig) {
  return &rig.shell();
}

// Switches to home and toggles group "s0" on a freshly built rig, so the three home scenes measure
// that group's rows as well.
void expandFirstGroup(ShellRig& rig) {
  rig.controller->setPage(MovaroPage::home);
  rig.controller->toggleGroup(QStringLiteral("s0"));
}

// Null when the shown page is of another type; the home-only check below relies on this.
template <typename Page>
Page* pageOf(ShellRig& rig) {
  return qobject_cast<Page*>(rig.shell().page());
}

QList<Scene> scenes() {
  const auto onPage = [](MovaroPage page) {
    return [page](ShellRig& rig) { rig.controller->setPage(page); };
  };
  // Makes an open step from a SettingsPage member. It switches to settings and flushes so the page
  // exists before calling the member. The ASSERT_NE only returns from this lambda, so a missing
  // page fails the test without the member being called.
  const auto settingsSheet = [](MovaroSheet* (SettingsPage::*show)()) {
    return [show](ShellRig& rig) {
      rig.controller->setPage(MovaroPage::settings);
      rig.flush();
      ASSERT_NE(pageOf<SettingsPage>(rig), nullptr);
      (pageOf<SettingsPage>(rig)->*show)();
    };
  };
  return {
      {"home-connected-expanded", connectedState(), expandFirstGroup},
      {"home-disconnected-expanded", disconnectedState(), expandFirstGroup},
      {"home-failed-expanded", failedState(), expandFirstGroup},
      {"home-empty", EngineState{}, onPage(MovaroPage::home)},
      {"subscriptions", connectedState(), onPage(MovaroPage::subscriptions)},
      {"settings", connectedState(), onPage(MovaroPage::settings)},
      {"sheet-menu-bar", connectedState(), [](ShellRig& rig) { rig.shell().openMenuBarSheet(); }},
      {"sheet-about", connectedState(), [](ShellRig& rig) { rig.shell().openAbout(); }},
      {"sheet-diagnostic-log", connectedState(), [](ShellRig& rig) { rig.shell().openDiagnosticLog(); }},
      {"sheet-link-error", connectedState(),
       [](ShellRig& rig) {
         // Shown directly rather than through an engine event, over the shell as parent.
         showLinkErrorSheet(context(rig), profileOf(rig), QStringLiteral("无法识别这个链接。"));
       }},
      {"sheet-update", connectedState(), [](ShellRig& rig) { rig.updates.setFields(test::prompted()); }},
      {"sheet-rules", connectedState(), [](ShellRig& rig) { rig.shell().openRules(); }},
      {"sheet-connection-check", connectedState(), [](ShellRig& rig) { rig.shell().openConnectionCheck(); }},
      {"sheet-add-subscription", connectedState(),
       [](ShellRig& rig) { detach(showAddSubscription(context(rig), *rig.controller, profileOf(rig))); }},
      {"sheet-qr", connectedState(),
       [](ShellRig& rig) {
         // The scan sheet is reached through the add-subscription sheet: it is opened, flushed so
         // it is the top sheet, then closed with the "scan" result.
         detach(showAddSubscription(context(rig), *rig.controller, profileOf(rig)));
         rig.flush();
         rig.topSheet()->closeWith(QStringLiteral("scan"));
       }},
      {"sheet-import", connectedState(),
       [](ShellRig& rig) { detach(showImportSubscription(context(rig), *rig.controller, profileOf(rig))); }},
      {"sheet-detail", connectedState(),
       [](ShellRig& rig) {
         // Uses the controller's first subscription, so the connected state must hold at least
         // one.
         detach(showSubscriptionDetail(context(rig), *rig.controller, profileOf(rig),
                                       rig.controller->subscriptions().first()));
       }},
      {"sheet-language", connectedState(), settingsSheet(&SettingsPage::showLanguage)},
      {"sheet-appearance", connectedState(), settingsSheet(&SettingsPage::showAppearance)},
      {"sheet-close-behaviour", connectedState(), settingsSheet(&SettingsPage::showCloseBehavior)},
  };
}

// Grabbing is optional here: without MOVARO_SCREENSHOT_DIR nothing is rendered or saved. The
// folder is created when needed, and files get a "fit-" prefix.
void saveShot(ShellRig& rig, const QString& name) {
  const QString dir = qEnvironmentVariable("MOVARO_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  rig.app->grab().save(QDir(dir).filePath(QStringLiteral("fit-") + name + QStringLiteral(".png")));
}

class ShellFitTest : public ::testing::TestWithParam<AppLanguage> {};

TEST_P(ShellFitTest, EveryPageAndSheetFitsTheNarrowestAndAWideWindow) {
  const AppLanguage language = GetParam();
  for (const Scene& scene : scenes()) {
    for (const QSize size : test::fitSizes()) {
      // The language code, the width x height and the scene name together form both the trace
      // label and the screenshot name.
      const QString name = codeOf(language) + '-' + QString::number(size.width()) + 'x' +
                           QString::number(size.height()) + '-' + scene.name;
      SCOPED_TRACE(name.toStdString());
      EngineState state = scene.state;
      state.preferences.language = language;
      ShellRig rig(state);
      rig.launch(size);
      scene.open(rig);
      // Rebuilds run on the next turn; their animations then run on virtual time.
      rig.flush();
      rig.advance(400ms);
      saveShot(rig, name);

      const QStringList beyond = test::beyondTheWindow(rig.app.get());
      EXPECT_TRUE(beyond.isEmpty()) << "beyond the window:\n" << beyond.join('\n').toStdString();
      const QStringList outside = test::cutByTheirParent(rig.app.get());
      EXPECT_TRUE(outside.isEmpty()) << "outside their parent:\n" << outside.join('\n').toStdString();
      const QStringList cut = test::cutTexts(rig.app.get());
      EXPECT_TRUE(cut.isEmpty()) << "cut:\n" << cut.join('\n').toStdString();
      // Runs only on the home page with no sheet open, so sheet scenes and other pages skip the
      // switch check.
      if (auto* home = pageOf<HomePage>(rig); home && rig.openSheets().isEmpty()) {
        // The connect switch stays whole inside the page's visible area.
        auto* toggle = home->findChild<MovaroSwitch*>();
        ASSERT_NE(toggle, nullptr);
        ASSERT_TRUE(toggle->isVisible());
        // The shell's scroll viewport is used rather than the window, since a switch scrolled out
        // of the viewport is hidden even when it lies inside the window.
        QWidget* viewport = rig.shell().scrollArea()->viewport();
        const QRect inViewport(toggle->mapTo(viewport, QPoint(0, 0)), toggle->size());
        EXPECT_TRUE(viewport->rect().contains(inViewport));
      }
    }
  }
}

// mid(1) drops the first language of allAppLanguages; every other one becomes a parameter.
INSTANTIATE_TEST_SUITE_P(Languages, ShellFitTest, ::testing::ValuesIn(allAppLanguages().mid(1)),
                         [](const ::testing::TestParamInfo<AppLanguage>& info) {
                           // gtest parameter names allow only letters, digits and underscores, so
                           // '-' in the code becomes '_'.
                           return codeOf(info.param).replace('-', '_').toStdString();
                         });

}  // namespace
}  // namespace movaro
