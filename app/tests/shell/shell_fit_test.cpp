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

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test::ShellRig;

// Every page and sheet, in every language, at the narrowest and a wide window: nothing may lie
// beyond the window's edges, and a text is never cut without its ellipsis.

struct Scene {
  const char* name;
  EngineState state;
  std::function<void(ShellRig&)> open;
};

EngineState connectedState() {
  EngineState state =
      test::withLatency(test::withPhase(test::engineStateOf(2, 4), DisplayPhase::connected), "s0-0", 84);
  state.connectedSince = Instant::fromMillisSinceEpoch(1735689600000 - 754000);
  return state;
}

EngineState failedState() {
  return test::withPhase(test::engineStateOf(2, 4), DisplayPhase::failed,
                         QStringLiteral("连接超时：代理核心没有在规定时间内启动，请检查网络后重试"));
}

EngineState disconnectedState() {
  return test::engineStateOf(2, 4);
}

LayoutProfile profileOf(ShellRig& rig) {
  return *rig.shell().profile();
}
QWidget* context(ShellRig& rig) {
  return &rig.shell();
}

void expandFirstGroup(ShellRig& rig) {
  rig.controller->setPage(MovaroPage::home);
  rig.controller->toggleGroup(QStringLiteral("s0"));
}

template <typename Page>
Page* pageOf(ShellRig& rig) {
  return qobject_cast<Page*>(rig.shell().page());
}

QList<Scene> scenes() {
  const auto onPage = [](MovaroPage page) {
    return [page](ShellRig& rig) { rig.controller->setPage(page); };
  };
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
         showLinkErrorSheet(context(rig), profileOf(rig), QStringLiteral("无法识别这个链接。"));
       }},
      {"sheet-update", connectedState(), [](ShellRig& rig) { rig.updates.setFields(test::prompted()); }},
      {"sheet-rules", connectedState(), [](ShellRig& rig) { rig.shell().openRules(); }},
      {"sheet-connection-check", connectedState(), [](ShellRig& rig) { rig.shell().openConnectionCheck(); }},
      {"sheet-add-subscription", connectedState(),
       [](ShellRig& rig) { detach(showAddSubscription(context(rig), *rig.controller, profileOf(rig))); }},
      {"sheet-qr", connectedState(),
       [](ShellRig& rig) {
         detach(showAddSubscription(context(rig), *rig.controller, profileOf(rig)));
         rig.flush();
         rig.topSheet()->closeWith(QStringLiteral("scan"));
       }},
      {"sheet-import", connectedState(),
       [](ShellRig& rig) { detach(showImportSubscription(context(rig), *rig.controller, profileOf(rig))); }},
      {"sheet-detail", connectedState(),
       [](ShellRig& rig) {
         detach(showSubscriptionDetail(context(rig), *rig.controller, profileOf(rig),
                                       rig.controller->subscriptions().first()));
       }},
      {"sheet-language", connectedState(), settingsSheet(&SettingsPage::showLanguage)},
      {"sheet-appearance", connectedState(), settingsSheet(&SettingsPage::showAppearance)},
      {"sheet-close-behaviour", connectedState(), settingsSheet(&SettingsPage::showCloseBehavior)},
  };
}

QString describe(const QWidget* widget) {
  QString name = QString::fromLatin1(widget->metaObject()->className());
  if (const auto* text = qobject_cast<const MovaroText*>(widget))
    name += QStringLiteral(" \"") + text->text() + '"';
  if (const auto* button = qobject_cast<const QAbstractButton*>(widget);
      button && !button->text().isEmpty()) {
    name += QStringLiteral(" \"") + button->text() + '"';
  }
  return name;
}

// Visible widgets that reach beyond the window's left or right edge.
QStringList beyondTheWindow(QWidget* window) {
  QStringList out;
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    if (!widget->isVisible() || widget->width() <= 0) continue;
    const QPoint at = widget->mapTo(window, QPoint(0, 0));
    if (at.x() < 0 || at.x() + widget->width() > window->width()) {
      out << describe(widget) + QStringLiteral(" at x %1 width %2").arg(at.x()).arg(widget->width());
    }
  }
  return out;
}

// Visible widgets that stick out of their parent, which cuts them off (the content of a scroll
// area scrolls instead).
QStringList cutByTheirParent(QWidget* window) {
  QStringList out;
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    QWidget* parent = widget->parentWidget();
    if (!widget->isVisible() || widget->isWindow() || !parent || widget->size().isEmpty()) continue;
    if (parent->objectName() == QStringLiteral("qt_scrollarea_viewport")) continue;
    if (!parent->rect().contains(widget->geometry())) {
      out << describe(widget) +
                 QStringLiteral(" at %1,%2 %3x%4 in ")
                     .arg(widget->x())
                     .arg(widget->y())
                     .arg(widget->width())
                     .arg(widget->height()) +
                 describe(parent) + QStringLiteral(" %1x%2").arg(parent->width()).arg(parent->height());
    }
  }
  return out;
}

// Visible texts without a line limit that are shorter than their wrapped text: cut off
// without an ellipsis.
QStringList cutTexts(QWidget* window) {
  QStringList out;
  for (MovaroText* text : window->findChildren<MovaroText*>()) {
    if (!text->isVisible() || text->maxLines() > 0 || text->text().isEmpty()) continue;
    if (text->height() + 1 < text->heightForWidth(text->width())) {
      out << describe(text) + QStringLiteral(" %1 high, needs %2 at width %3")
                                  .arg(text->height())
                                  .arg(text->heightForWidth(text->width()))
                                  .arg(text->width());
    }
  }
  return out;
}

void saveShot(ShellRig& rig, const QString& name) {
  const QString dir = qEnvironmentVariable("MOVARO_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  rig.app->grab().save(QDir(dir).filePath(QStringLiteral("fit-") + name + QStringLiteral(".png")));
}

class ShellFitTest : public ::testing::TestWithParam<AppLanguage> {};

TEST_P(ShellFitTest, EveryPageAndSheetFitsTheNarrowestAndAWideWindow) {
  const AppLanguage language = GetParam();
  const QSize sizes[] = {{360, 440}, {360, 1000}, {1600, 1000}};
  for (const Scene& scene : scenes()) {
    for (const QSize size : sizes) {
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

      const QStringList beyond = beyondTheWindow(rig.app.get());
      EXPECT_TRUE(beyond.isEmpty()) << "beyond the window:\n" << beyond.join('\n').toStdString();
      const QStringList outside = cutByTheirParent(rig.app.get());
      EXPECT_TRUE(outside.isEmpty()) << "outside their parent:\n" << outside.join('\n').toStdString();
      const QStringList cut = cutTexts(rig.app.get());
      EXPECT_TRUE(cut.isEmpty()) << "cut:\n" << cut.join('\n').toStdString();
      if (auto* home = pageOf<HomePage>(rig); home && rig.openSheets().isEmpty()) {
        // The connect switch stays whole inside the page's visible area.
        auto* toggle = home->findChild<MovaroSwitch*>();
        ASSERT_NE(toggle, nullptr);
        ASSERT_TRUE(toggle->isVisible());
        QWidget* viewport = rig.shell().scrollArea()->viewport();
        const QRect inViewport(toggle->mapTo(viewport, QPoint(0, 0)), toggle->size());
        EXPECT_TRUE(viewport->rect().contains(inViewport));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, ShellFitTest, ::testing::ValuesIn(allAppLanguages().mid(1)),
                         [](const ::testing::TestParamInfo<AppLanguage>& info) {
                           return codeOf(info.param).replace('-', '_').toStdString();
                         });

}  // namespace
}  // namespace movaro
