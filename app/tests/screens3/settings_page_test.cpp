/*
 * Exercises SettingsPage on a fresh ScreenHarness per case, built by make() from a platform, a
 * width, an initial EngineState and a language. The page takes its values from the controller and
 * rebuilds when the engine publishes a state. User choices go back as engine calls, which the
 * harness records and counts by name. The three navigation callbacks only bump counters in opened.
 * Choice sheets are found as MovaroSheet children of the window and inspected through their
 * MovaroRow, PreferenceChoice and ChoiceCheck children.
 */
#include "pages/settings_page.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include "screen_harness.h"
#include "screenshot.h"
#include "ui/movaro_card.h"
#include "ui/movaro_row.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_switch.h"
#include "ui/movaro_text.h"

namespace movaro {
namespace {

using test::ScreenHarness;

// Notifications are on in the preferences but blocked by the system. The page then shows the
// denied row while the switch keeps the stored value.
EngineState blockedState() {
  EngineState state;
  state.preferences.notificationsEnabled = true;
  state.notificationsBlocked = true;
  return state;
}

// Only appearance is set; every other field keeps its default.
EngineState withAppearance(Appearance appearance) {
  EngineState state;
  state.preferences.appearance = appearance;
  return state;
}

// Only language is set; every other field keeps its default.
EngineState withLanguage(AppLanguage language) {
  EngineState state;
  state.preferences.language = language;
  return state;
}

class SettingsPageTest : public ::testing::Test {
 protected:
  // Reassigning h destroys the previous harness, its window and its page, so each loop pass in a
  // test starts clean.
  void make(MovaroPlatform platform = MovaroPlatform::macos, double width = 1040, EngineState state = {},
            AppLanguage language = AppLanguage::english) {
    h = std::make_unique<ScreenHarness>(std::move(state), language);
    auto* layout = new QVBoxLayout(&h->window);
    layout->setContentsMargins(24, 24, 24, 24);
    // The three callbacks count how often the rules, check and about destinations are opened.
    page = new SettingsPage(*h->controller, LayoutProfile{platform, width, 900}, [this] { ++opened["rules"]; },
                            [this] { ++opened["check"]; }, [this] { ++opened["about"]; });
    layout->addWidget(page);
    // The window width matches the profile width; the 1200 px height leaves room beyond the
    // profile's 900.
    h->window.resize(static_cast<int>(width), 1200);
    h->window.show();
    h->settle();
  }
  // Returns the first sheet found, or null when there is none. A closed sheet may still be found,
  // which is why tests also check isClosed.
  MovaroSheet* sheet() const { return h->window.findChild<MovaroSheet*>(); }
  QList<MovaroRow*> sheetRows() const { return sheet()->content()->findChildren<MovaroRow*>(); }
  // One entry per ChoiceCheck, in the order findChildren returns them; tests compare this against
  // the display order.
  QList<bool> checks() const {
    QList<bool> out;
    for (ChoiceCheck* c : sheet()->content()->findChildren<ChoiceCheck*>()) out << c->isSelected();
    return out;
  }
  // Collects row titles in the given order, so comparisons with expected lists are
  // order-sensitive.
  static QStringList titles(const QList<MovaroRow*>& rows) {
    QStringList out;
    for (MovaroRow* row : rows) out << row->title();
    return out;
  }

  std::unique_ptr<ScreenHarness> h;
  SettingsPage* page = nullptr;
  // Keyed by destination name; each value counts the callback's calls.
  std::map<std::string, int> opened;
};

TEST_F(SettingsPageTest, DesktopRowsByPlatform) {
  struct Case {
    MovaroPlatform platform;
    QStringList rows;
  };
  // Windows adds a Connection row first. Android and iOS get no desktop rows, and iOS is built at
  // a phone width of 390.
  const Case cases[] = {
      {MovaroPlatform::macos, {"Open at login", "Connect on launch", "When the window closes"}},
      {MovaroPlatform::windows, {"Connection", "Open at login", "Connect on launch", "When the window closes"}},
      {MovaroPlatform::android, {}},
      {MovaroPlatform::ios, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.platform));
    make(c.platform, c.platform == MovaroPlatform::ios ? 390 : 1040);
    EXPECT_EQ(titles(page->desktopRows()), c.rows);
    // The group exists exactly when there are rows, and it is always bordered.
    EXPECT_EQ(page->desktopGroup() != nullptr, !c.rows.isEmpty());
    if (page->desktopGroup()) {
      EXPECT_TRUE(page->desktopGroup()->bordered());
    }
  }
}

TEST_F(SettingsPageTest, ValuesFollowTheController) {
  make(MovaroPlatform::windows);
  EXPECT_EQ(page->title()->text(), QStringLiteral("Settings"));
  // Defaults in English: Quick mode, Keep running, Follow system and Default rules. There is no
  // denied row while notifications are not blocked.
  EXPECT_EQ(page->methodRow()->value(), QStringLiteral("Quick mode"));
  EXPECT_EQ(page->closeRow()->value(), QStringLiteral("Keep running"));
  EXPECT_EQ(page->appearanceRow()->value(), QStringLiteral("Follow system"));
  EXPECT_EQ(page->rulesRow()->value(), QStringLiteral("Default"));
  EXPECT_FALSE(page->launchSwitch()->value());
  EXPECT_EQ(page->launchSwitch()->accessibleName(), QStringLiteral("Open at login"));
  // The row itself is exposed as checkable under the switch's name.
  QAccessibleInterface* launch = QAccessible::queryAccessibleInterface(page->launchRow());
  EXPECT_EQ(launch->text(QAccessible::Name), QStringLiteral("Open at login"));
  EXPECT_TRUE(launch->state().checkable);
  // The method row's accessible name joins its title and value with a comma.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(page->methodRow())->text(QAccessible::Name),
            QStringLiteral("Connection, Quick mode"));
  EXPECT_EQ(page->deniedRow(), nullptr);

  EngineState state;
  state.preferences.tunnelMethod = TunnelMethod::tun;
  state.preferences.keepRunningOnClose = false;
  state.preferences.ruleSource = UserRuleSource::custom;
  state.preferences.launchAtLogin = true;
  state.preferences.autoConnect = true;
  state.preferences.appearance = Appearance::dark;
  h->engine.setState(state);
  // Two identical states published before settling must cause only one rebuild.
  h->engine.setState(state);
  const int before = page->rebuildCount();
  h->settle();
  EXPECT_EQ(page->rebuildCount(), before + 1);
  EXPECT_EQ(page->methodRow()->value(), QStringLiteral("TUN mode"));
  EXPECT_EQ(page->closeRow()->value(), QStringLiteral("Quit Movaro"));
  EXPECT_EQ(page->appearanceRow()->value(), QStringLiteral("Dark"));
  EXPECT_EQ(page->rulesRow()->value(), QStringLiteral("Custom"));
  EXPECT_TRUE(page->launchSwitch()->value());
  EXPECT_TRUE(page->autoConnectSwitch()->value());
}

TEST_F(SettingsPageTest, DeniedRowOnlyWhileBlocked) {
  make(MovaroPlatform::macos, 1040, blockedState());
  ASSERT_NE(page->deniedRow(), nullptr);
  // The denied row shows, with no value text. Clicking it asks the engine to open the notification
  // settings.
  EXPECT_TRUE(page->deniedRow()->isVisible());
  EXPECT_FALSE(page->deniedRow()->value().has_value());
  // The switch still shows the stored preference.
  EXPECT_TRUE(page->notificationsSwitch()->value());
  test::saveScreenshot(h->window, QStringLiteral("settings-denied"));
  QTest::mouseClick(page->deniedRow(), Qt::LeftButton);
  h->settle();
  EXPECT_EQ(h->engine.callCount(QStringLiteral("openNotificationSettings")), 1);

  EngineState unblocked = blockedState();
  unblocked.notificationsBlocked = false;
  h->engine.setState(unblocked);
  h->settle();
  // Once unblocked, the row is removed, not just hidden.
  EXPECT_EQ(page->deniedRow(), nullptr);
}

// Settings the settings file did not take are told on the page, with the reason, in the
// interface's language, and the line goes once they are saved.
TEST_F(SettingsPageTest, UnsavedSettingsAreToldInTheInterfacesLanguage) {
  // Each case builds the page with one storage failure and one language. The notice names a reason
  // per failure kind; the "other" kind's detail string does not appear in the notice.
  struct Case {
    AppLanguage language;
    StorageFailure failure;
    QString text;
  };
  const Case cases[] = {
      {AppLanguage::english, {StorageFailureKind::denied, {}},
       "Settings not saved: no write permission. Movaro keeps them as shown and tries again; if Movaro quits before "
       "they could be saved, they are lost."},
      {AppLanguage::german, {StorageFailureKind::diskFull, {}},
       "Einstellungen nicht gespeichert: das Laufwerk ist voll. Movaro behält sie wie angezeigt und versucht es "
       "erneut; wird Movaro beendet, bevor sie gespeichert werden konnten, gehen sie verloren."},
      {AppLanguage::english, {StorageFailureKind::other, QStringLiteral("QSettings status 1")},
       "Settings not saved: the settings file could not be written. Movaro keeps them as shown and tries again; if "
       "Movaro quits before they could be saved, they are lost."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EngineState state = withAppearance(Appearance::dark);
    state.settingsUnsaved = c.failure;
    make(MovaroPlatform::macos, 1040, state, c.language);
    ASSERT_TRUE(page->saveNotice()->isVisible());
    EXPECT_EQ(page->saveNotice()->text(), c.text);
    // The appearance value confirms the whole page follows the chosen language, not only the
    // notice.
    EXPECT_EQ(page->appearanceRow()->value(), c.language == AppLanguage::german ? QStringLiteral("Dunkel") : QStringLiteral("Dark"));
    // Clearing the failure and publishing the state must hide the notice.
    state.settingsUnsaved.reset();
    h->engine.setState(state);
    h->settle();
    EXPECT_FALSE(page->saveNotice()->isVisible());
  }
}

TEST_F(SettingsPageTest, SwitchesAndRowsCallTheController) {
  make(MovaroPlatform::macos);
  // Mouse and Space both toggle the switches. Each engine call is recorded with its new value, so
  // each count must be exactly one.
  QTest::mouseClick(page->launchSwitch(), Qt::LeftButton);
  page->autoConnectSwitch()->setFocus();
  QTest::keyClick(page->autoConnectSwitch(), Qt::Key_Space);
  QTest::mouseClick(page->notificationsSwitch(), Qt::LeftButton);
  h->settle();
  EXPECT_EQ(h->engine.callCount(QStringLiteral("setLaunchAtLogin(true)")), 1);
  EXPECT_EQ(h->engine.callCount(QStringLiteral("setAutoConnect(true)")), 1);
  EXPECT_EQ(h->engine.callCount(QStringLiteral("setNotificationsEnabled(true)")), 1);

  // Rows reached by mouse or by Return each open their destination once.
  QTest::mouseClick(page->rulesRow(), Qt::LeftButton);
  page->checkRow()->setFocus();
  QTest::keyClick(page->checkRow(), Qt::Key_Return);
  QTest::mouseClick(page->aboutRow(), Qt::LeftButton);
  EXPECT_EQ(opened, (std::map<std::string, int>{{"about", 1}, {"check", 1}, {"rules", 1}}));
}

TEST_F(SettingsPageTest, LanguageFollowSystemShowsTheResolvedLanguageAndChecksFollowSystem) {
  make(MovaroPlatform::macos);
  // With system as the language, the row shows the language it resolves to here, English.
  EXPECT_EQ(h->controller->language(), AppLanguage::system);
  EXPECT_EQ(page->languageRow()->value(), QStringLiteral("English"));
  page->showLanguage();
  h->settle();
  ASSERT_NE(sheet(), nullptr);
  EXPECT_EQ(sheet()->title(), QStringLiteral("Language"));
  const auto rows = sheetRows();
  // Follow system plus one row per language, 11 in all. Only the first row is checked, and each
  // row is exposed as a checked or unchecked button.
  ASSERT_EQ(rows.size(), 11);
  EXPECT_EQ(rows.first()->title(), QStringLiteral("Follow system"));
  QList<bool> expected(11, false);
  expected[0] = true;
  EXPECT_EQ(checks(), expected);
  QAccessibleInterface* follow = QAccessible::queryAccessibleInterface(rows.first());
  EXPECT_EQ(follow->role(), QAccessible::Button);
  EXPECT_TRUE(follow->state().checked);
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(rows.at(1))->state().checked);
  test::saveScreenshot(h->window, QStringLiteral("settings-language-sheet"));

  // The sheet follows the controller while open.
  h->engine.setState(withLanguage(AppLanguage::german));
  h->settle();
  // The tests use a language's index in allAppLanguages as its row index, so the check moves to
  // German's row while the sheet stays open.
  EXPECT_TRUE(checks().at(static_cast<int>(allAppLanguages().indexOf(AppLanguage::german))));
  EXPECT_FALSE(checks().at(0));

  // Choosing the selected option still calls the controller and closes the sheet.
  h->engine.clearCalls();
  // A QPointer, because closing may delete the sheet; the test accepts either a deleted sheet or a
  // closed one.
  QPointer<MovaroSheet> open(sheet());
  QTest::mouseClick(rows.at(static_cast<int>(allAppLanguages().indexOf(AppLanguage::german))), Qt::LeftButton);
  h->settle();
  EXPECT_EQ(h->engine.callCount(QStringLiteral("setLanguage")), 1);
  EXPECT_TRUE(open.isNull() || open->isClosed());
}

TEST_F(SettingsPageTest, AppearanceSheetChecksAndCalls) {
  make(MovaroPlatform::macos);
  page->appearanceRow()->setFocus();
  // Space on the focused row opens the sheet, covering the keyboard path.
  QTest::keyClick(page->appearanceRow(), Qt::Key_Space);
  h->settle();
  ASSERT_NE(sheet(), nullptr);
  EXPECT_EQ(titles(sheetRows()), QStringList({"Follow system", "Light", "Dark"}));
  EXPECT_EQ(checks(), QList<bool>({true, false, false}));
  // A published state moves the check while the sheet stays open.
  h->engine.setState(withAppearance(Appearance::light));
  h->settle();
  EXPECT_EQ(checks(), QList<bool>({false, true, false}));
  test::saveScreenshot(h->window, QStringLiteral("settings-appearance-sheet"));
  QPointer<MovaroSheet> open(sheet());
  QTest::mouseClick(sheetRows().at(1), Qt::LeftButton);  // the selected one
  h->settle();
  EXPECT_EQ(h->engine.callCount(QStringLiteral("setAppearance(light)")), 1);
  EXPECT_TRUE(open.isNull() || open->isClosed());
}

TEST_F(SettingsPageTest, CloseBehaviourSheetIsFixedAndCalls) {
  make(MovaroPlatform::macos);
  QTest::mouseClick(page->closeRow(), Qt::LeftButton);
  h->settle();
  ASSERT_NE(sheet(), nullptr);
  EXPECT_EQ(sheet()->title(), QStringLiteral("When the window closes"));
  const auto choices = sheet()->content()->findChildren<PreferenceChoice*>();
  // Two fixed choices, each with a title and a hint. Each is exposed as a radio button with its
  // checked state.
  ASSERT_EQ(choices.size(), 2);
  EXPECT_EQ(choices[0]->titleText()->text(), QStringLiteral("Keep running"));
  EXPECT_EQ(choices[0]->hintText()->text(), QStringLiteral("Your connection stays on and you can reopen the window."));
  EXPECT_EQ(choices[1]->titleText()->text(), QStringLiteral("Quit Movaro"));
  EXPECT_EQ(checks(), QList<bool>({true, false}));
  QAccessibleInterface* keep = QAccessible::queryAccessibleInterface(choices[0]);
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(keep->role(), QAccessible::RadioButton);
  EXPECT_EQ(keep->text(QAccessible::Name), QStringLiteral("Keep running"));
  EXPECT_TRUE(keep->state().checked);
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(choices[1])->state().checked);
  test::saveScreenshot(h->window, QStringLiteral("settings-close-sheet"));
  choices[1]->setFocus();
  QTest::keyClick(choices[1], Qt::Key_Return);
  h->settle();
  EXPECT_EQ(h->engine.callCount(QStringLiteral("setKeepRunningOnClose(false)")), 1);
  // Yields null when there is no sheet or the sheet is closed, so this passes only if choosing
  // closed the sheet.
  EXPECT_EQ(sheet() && !sheet()->isClosed() ? sheet() : nullptr, nullptr);
}

// Each choice sheet, opened by the keyboard, puts it on the checked choice.
TEST_F(SettingsPageTest, EachChoiceSheetOpensWithTheKeyboardOnItsCheckedChoice) {
  struct Case {
    const char* name;
    MovaroPlatform platform;
    EngineState state;
    std::function<QWidget*(SettingsPage*)> row;
    QString checked;
  };
  // Each state differs from the defaults except quick, so the checked choice comes from the state
  // and not from where the list starts.
  EngineState russian = withLanguage(AppLanguage::russian);
  EngineState quit;
  quit.preferences.keepRunningOnClose = false;
  EngineState quick;
  quick.preferences.tunnelMethod = TunnelMethod::quick;
  const QList<Case> cases = {
      {"language", MovaroPlatform::macos, russian, [](SettingsPage* p) { return p->languageRow(); },
       QStringLiteral("Русский")},
      {"appearance", MovaroPlatform::macos, withAppearance(Appearance::dark),
       [](SettingsPage* p) { return p->appearanceRow(); }, QStringLiteral("Dark")},
      {"close behaviour", MovaroPlatform::macos, quit, [](SettingsPage* p) { return p->closeRow(); },
       QStringLiteral("Quit Movaro")},
      {"connection method", MovaroPlatform::windows, quick, [](SettingsPage* p) { return p->methodRow(); },
       QStringLiteral("Quick mode")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.platform, 1040, c.state);
    // The window must be active for setFocus to make a widget the application's focus widget.
    QApplication::setActiveWindow(&h->window);
    QWidget* row = c.row(page);
    row->setFocus(Qt::TabFocusReason);
    QTest::keyClick(row, Qt::Key_Space);
    h->settle();
    ASSERT_NE(sheet(), nullptr);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus && sheet()->isAncestorOf(focus));
    // Language and appearance sheets focus a MovaroRow, while close and method sheets focus a
    // PreferenceChoice, so both kinds are accepted.
    if (auto* choice = qobject_cast<PreferenceChoice*>(focus)) {
      EXPECT_EQ(choice->titleText()->text(), c.checked);
    } else {
      auto* option = qobject_cast<MovaroRow*>(focus);
      ASSERT_NE(option, nullptr);
      EXPECT_EQ(option->title(), c.checked);
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(focus)->state().checked, true);
  }
}

TEST_F(SettingsPageTest, ConnectionMethodSheetOnlyOnWindows) {
  make(MovaroPlatform::macos);
  // On macOS this returns null and opens no sheet.
  EXPECT_EQ(page->showConnectionMethod(), nullptr);
  h->settle();
  EXPECT_EQ(sheet(), nullptr);

  make(MovaroPlatform::windows);
  QTest::mouseClick(page->methodRow(), Qt::LeftButton);
  h->settle();
  ASSERT_NE(sheet(), nullptr);
  const auto choices = sheet()->content()->findChildren<PreferenceChoice*>();
  ASSERT_EQ(choices.size(), 2);
  EXPECT_EQ(choices[0]->titleText()->text(), QStringLiteral("TUN mode"));
  // Quick mode is the default, so the second choice is checked.
  EXPECT_EQ(checks(), QList<bool>({false, true}));
  QTest::mouseClick(choices[0], Qt::LeftButton);
  h->settle();
  EXPECT_EQ(h->engine.callCount(QStringLiteral("setTunnelMethod(tun)")), 1);
}

TEST_F(SettingsPageTest, KeyboardPathVisitsEveryControlInOrder) {
  // The blocked state adds the denied row, which must sit in the path between the notifications
  // switch and the check row.
  make(MovaroPlatform::macos, 1040, blockedState());
  page->launchSwitch()->setFocus();
  QList<QWidget*> path{QApplication::focusWidget()};
  // Nine Tabs from the first control visit all ten focusable controls in order.
  for (int i = 0; i < 9; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    path << QApplication::focusWidget();
  }
  const QList<QWidget*> expected{page->launchSwitch(),        page->autoConnectSwitch(), page->closeRow(),
                                 page->appearanceRow(),       page->languageRow(),       page->rulesRow(),
                                 page->notificationsSwitch(), page->deniedRow(),         page->checkRow(),
                                 page->aboutRow()};
  EXPECT_EQ(path, expected);
}

TEST_F(SettingsPageTest, ScreenshotsInOtherForms) {
  struct Shot {
    const char* name;
    MovaroPlatform platform;
    double width;
    AppLanguage language;
    bool dark;
  };
  const Shot shots[] = {
      {"settings-wide-dark", MovaroPlatform::macos, 1040, AppLanguage::english, true},
      {"settings-wide-zh", MovaroPlatform::macos, 1040, AppLanguage::simplifiedChinese, false},
      {"settings-narrow", MovaroPlatform::macos, 420, AppLanguage::english, false},
  };
  for (const Shot& s : shots) {
    // The blocked state puts the denied row into every shot. Dark mode is switched on after
    // make(), then settled before the grab.
    make(s.platform, s.width, blockedState(), s.language);
    if (s.dark) h->setDark(true);
    h->settle();
    EXPECT_TRUE(page->deniedRow() != nullptr);
    if (s.language == AppLanguage::simplifiedChinese) {
      // The Chinese shot also checks that the page title is translated.
      EXPECT_EQ(page->title()->text(), QStringLiteral("设置"));
    }
    test::saveScreenshot(h->window, QString::fromLatin1(s.name));
  }
}

}  // namespace
}  // namespace movaro
