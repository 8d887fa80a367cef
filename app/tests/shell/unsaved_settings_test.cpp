// A setting changed outside the Settings page that the settings file does not take is told where it
// was changed, in the interface's language: on Home (the routing mode, a node picked by hand), in
// the Rules sheet (the rule source) and in the update sheet ("Skip This Version", which then stays
// open so that its line is seen).
#include <gtest/gtest.h>

#include <functional>

#include <QPointer>
#include <QTest>

#include "engine_state_builders.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "pages/home_page.h"
#include "pages/rules_sheet.h"
#include "pages/save_notice.h"
#include "pages/update_sheet.h"
#include "shell_rig.h"
#include "ui/movaro_button.h"
#include "ui/movaro_row.h"
#include "ui/movaro_segment.h"
#include "ui/node_group.h"

namespace movaro {
namespace {

using test::engineStateOf;
using test::ShellRig;

struct Control {
  const char* name;
  // The engine's or update centre's call the control makes; the refusal comes inside it.
  QString call;
  bool updateCall;
  // Taps the control; gives the notice of the screen it is on.
  std::function<SaveNotice*(ShellRig&)> tap;
};

HomePage* homeOf(ShellRig& rig) { return qobject_cast<HomePage*>(rig.shell().page()); }

const Control kControls[] = {
    {"Home: routing mode Global", QStringLiteral("setRoutingMode"), false,
     [](ShellRig& rig) {
       HomePage* home = homeOf(rig);
       QTest::mouseClick(home->modeSegment()->cell(1), Qt::LeftButton);
       return home->saveNotice();
     }},
    {"Home: a node picked by hand", QStringLiteral("selectNode"), false,
     [](ShellRig& rig) {
       HomePage* home = homeOf(rig);
       NodeList* list = home->group(QStringLiteral("s0"))->list();
       QTest::mouseClick(list, Qt::LeftButton, {}, list->rowRect(2).center());
       return home->saveNotice();
     }},
    {"Home: automatic selection", QStringLiteral("selectAutomatic"), false,
     [](ShellRig& rig) {
       HomePage* home = homeOf(rig);
       NodeList* list = home->group(QStringLiteral("s0"))->list();
       QTest::mouseClick(list, Qt::LeftButton, {}, list->rowRect(0).center());
       return home->saveNotice();
     }},
    {"Rules sheet: source Custom", QStringLiteral("setRuleSource"), false,
     [](ShellRig& rig) {
       homeOf(rig)->rulesLink()->tap();
       rig.flush();
       auto* rules = rig.topSheet()->findChild<RulesContent*>();
       rules->sourceChoice()->cell(1)->click();
       return rules->saveNotice();
     }},
    {"Update sheet: Skip This Version", QStringLiteral("ignore()"), true,
     [](ShellRig& rig) {
       auto* body = rig.topSheet()->findChild<UpdateSheetBody*>();
       body->buttons().at(2)->click();
       return body->saveNotice();
     }},
};

class UnsavedSettingsTest : public ::testing::TestWithParam<AppLanguage> {
 protected:
  void launch(bool updateOffer) {
    state = test::withSelected(engineStateOf(1, 3), "s0-0");
    state.preferences.language = GetParam();
    rig = std::make_unique<ShellRig>(state);
    if (updateOffer) rig->updates.setFields(test::prompted());
    rig->launch();
    rig->controller->toggleGroup(QStringLiteral("s0"));
    rig->flush();
    texts = l10n::MovaroL10n::l10n(rig->app.get());
  }
  // As the engine answers when the settings file refuses the change.
  void refuseInside(const Control& control) {
    const auto refuse = [this] {
      state.settingsUnsaved = StorageFailure{StorageFailureKind::denied, {}};
      rig->engine.setState(state);
    };
    if (control.updateCall) {
      rig->updates.onCall(control.call, refuse);
    } else {
      rig->engine.onCall(control.call, refuse);
    }
  }

  EngineState state;
  std::unique_ptr<ShellRig> rig;
  std::unique_ptr<l10n::AppLocalizations> texts;
};

TEST_P(UnsavedSettingsTest, EveryControlThatWritesASettingTellsARefusalWhereItIs) {
  for (const Control& control : kControls) {
    SCOPED_TRACE(control.name);
    launch(control.updateCall);
    if (!control.updateCall) {
      ASSERT_EQ(rig->topSheet(), nullptr);
    } else {
      ASSERT_NE(rig->topSheet(), nullptr) << "the update prompt did not open";
    }
    refuseInside(control);
    QPointer<SaveNotice> notice = control.tap(*rig);
    rig->flush();
    ASSERT_FALSE(notice.isNull());
    EXPECT_TRUE(rig->engine.calls().join(u' ').contains(control.call) ||
                rig->updates.calls().contains(control.call));
    ASSERT_TRUE(notice->isVisible()) << "nothing told where the change was made";
    EXPECT_EQ(notice->text(), texts->settingsUnsavedNotice(texts->coreDiskNoWritePermission()));
    if (control.updateCall) {
      EXPECT_NE(rig->topSheet(), nullptr) << "the sheet closed over its notice";
    }

    // Saved by the retry: the line goes.
    state.settingsUnsaved.reset();
    rig->setState(state);
    EXPECT_FALSE(notice->isVisible());
    rig.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, UnsavedSettingsTest,
                         ::testing::Values(AppLanguage::english, AppLanguage::german),
                         [](const auto& info) { return codeOf(info.param).toStdString(); });

}  // namespace
}  // namespace movaro
