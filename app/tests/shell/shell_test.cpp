/*
 * Tests the desktop shell through a ShellRig. Each test builds an engine state, launches the app
 * window, drives it with simulated clicks, keys, window changes and engine or updater events, and
 * then checks pages, sidebar, sheets, focus, accessibility, language, theme and lifecycle calls.
 * After each input, rig.flush() lets pending work settle, and rig.advance() moves the rig's time
 * forward so animations, retries and key rests can run out without real waiting. The helpers near
 * the top are shared by many tests. click() flushes after the press, so assertions that follow see
 * the settled interface.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <QKeySequence>
#include <QLineEdit>
#include <QWindow>

#include "app/diagnostic_log_view.h"
#include "app/shell_sheets.h"
#include "engine_state_builders.h"
#include "focus_ring_check.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "l10n/native_labels.h"
#include "l10n/notification_texts.h"
#include "pages/home_page.h"
#include "pages/settings_page.h"
#include "pages/subscription_flow.h"
#include "pages/subscriptions_page.h"
#include "pages/update_sheet.h"
#include "shell_rig.h"
#include "theme/movaro_colors.h"
#include "theme/movaro_theme.h"
#include "theme/theme_scope.h"
#include "ui/focus_ring.h"
#include "ui/movaro_button.h"
#include "ui/movaro_logo.h"
#include "ui/movaro_row.h"
#include "ui/movaro_switch.h"
#include "ui/movaro_text.h"
#include "ui/node_group.h"
#include "ui/system_accessibility.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test::engineStateOf;
using test::prompted;
using test::ShellRig;
using test::withPhase;
using test::withSelected;

// Builds the localization catalogue for a language and an optional script, with the region left
// empty. Non-English tests compare shell texts against it rather than against fixed strings.
// Callers dereference the result straight away, so each language asked for must resolve to a
// catalogue.
std::unique_ptr<l10n::AppLocalizations> catalogue(const QString& language, const QString& script = {}) {
  return l10n::lookupAppLocalizations(l10n::AppLocale{language, script, {}});
}

// Takes the state by value and returns it with only the language preference changed. This lets it
// wrap engineStateOf(...) or an empty {} state in one expression.
EngineState inLanguage(EngineState state, AppLanguage language) {
  state.preferences.language = language;
  return state;
}

// Collects the text of every MovaroText below root, nested ones included, because findChildren
// searches recursively. A contains() check on the result finds a text anywhere on a page.
QStringList textsIn(const QWidget* root) {
  QStringList out;
  for (const MovaroText* text : root->findChildren<MovaroText*>()) out << text->text();
  return out;
}

// An ASSERT failure here returns only from this helper, not from the calling test, so the test
// goes on after a null button. The flush makes the click's effects visible to the next assertion.
void click(QAbstractButton* button) {
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
  ShellRig::flush();
}

// Returns the first row whose title matches exactly, or nullptr when none does. Callers assert
// against that null.
MovaroRow* rowTitled(const QWidget* root, const QString& title) {
  for (MovaroRow* row : root->findChildren<MovaroRow*>()) {
    if (row->title() == title) return row;
  }
  return nullptr;
}

// --- navigation ---

TEST(ShellNavigationTest, SidebarPageButtonsNavigateAndAnnounceLabelAndSelection) {
  ShellRig rig(engineStateOf(1, 3));
  rig.launch();
  struct Case {
    const char* key;
    MovaroPage page;
    QString label;
  };
  // The order ends on home, so the HomePage check after the loop sees the last navigation. The
  // labels are the English accessible names expected for each button.
  const Case cases[] = {{"nav-subscriptions", MovaroPage::subscriptions, "Subscription"},
                        {"nav-settings", MovaroPage::settings, "Settings"},
                        {"nav-home", MovaroPage::home, "Home"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto* button = rig.shell().sidebar()->findChild<SidebarButton*>(QString::fromLatin1(c.key));
    ASSERT_NE(button, nullptr);
    click(button);
    EXPECT_EQ(rig.controller->page(), c.page);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(accessible->text(QAccessible::Name), c.label);
    // After each navigation, exactly one sidebar entry reports the selected state: the one for the
    // page just opened. All the others report unselected.
    for (MovaroPage other : {MovaroPage::home, MovaroPage::subscriptions, MovaroPage::settings}) {
      auto* a = QAccessible::queryAccessibleInterface(rig.shell().sidebar()->navButton(other));
      EXPECT_EQ(a->state().selected, other == c.page) << toName(other).toStdString();
    }
  }
  EXPECT_NE(qobject_cast<HomePage*>(rig.shell().page()), nullptr);
  // The keyboard reaches the same action.
  SidebarButton* settings = rig.shell().sidebar()->navButton(MovaroPage::settings);
  // Return on a focused sidebar button must navigate just as a mouse click does.
  settings->setFocus();
  QTest::keyClick(settings, Qt::Key_Return);
  rig.flush();
  EXPECT_EQ(rig.controller->page(), MovaroPage::settings);
  auto* page = qobject_cast<SettingsPage*>(rig.shell().page());
  ASSERT_NE(page, nullptr);
  // A new page speaks the shell's language from its first build.
  EXPECT_EQ(page->title()->text(), "Settings");
  // The settings page must show the localized subtitle on its first build, not only after a later
  // language change.
  EXPECT_TRUE(textsIn(page).contains("A simple, friendly proxy client"));
}

TEST(ShellNavigationTest, AnEngineRequestToOpenAPageShowsIt) {
  ShellRig rig(engineStateOf(1, 3));
  rig.launch();
  // The engine names the page by a string. The shell maps it to a page, shows that page and marks
  // the matching sidebar entry selected.
  rig.engine.emitEvent(OpenPageEvent{QStringLiteral("subscriptions")});
  rig.flush();
  EXPECT_NE(qobject_cast<SubscriptionsPage*>(rig.shell().page()), nullptr);
  EXPECT_TRUE(rig.shell().sidebar()->navButton(MovaroPage::subscriptions)->isSelected());
}

TEST(ShellNavigationTest, ASettingsRequestMovesTheKeyboardWithThePage) {
  ShellRig rig(engineStateOf(1, 3));
  rig.launch();
  ShellSidebar* sidebar = rig.shell().sidebar();
  SidebarButton* home = sidebar->navButton(MovaroPage::home);
  SidebarButton* settings = sidebar->navButton(MovaroPage::settings);

  // The window must be active, or focus changes and the focus rings that depend on them do not
  // take effect.
  QApplication::setActiveWindow(rig.app->window());
  // On the Home entry with the keyboard's ring: the ring moves to Settings.
  sidebar->menuBarButton()->setFocus(Qt::OtherFocusReason);
  home->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(home->showsFocusRing());
  rig.engine.emitEvent(OpenPageEvent{QStringLiteral("settings")});
  rig.flush();
  ASSERT_NE(qobject_cast<SettingsPage*>(rig.shell().page()), nullptr);
  // Because the keyboard was on a sidebar entry, it follows the page change to the Settings entry,
  // and the ring moves with it.
  EXPECT_EQ(QApplication::focusWidget(), settings);
  EXPECT_TRUE(settings->showsFocusRing());
  EXPECT_FALSE(home->showsFocusRing());

  // Within the page: the new page's first control, and no ring on any sidebar entry.
  rig.engine.emitEvent(OpenPageEvent{QStringLiteral("home")});
  rig.flush();
  auto* homePage = qobject_cast<HomePage*>(rig.shell().page());
  ASSERT_NE(homePage, nullptr);
  // This time the keyboard is inside the page. After the page change, focus must land inside the
  // new page, and no sidebar entry may show a ring.
  homePage->connectionSwitch()->setFocus(Qt::TabFocusReason);
  rig.engine.emitEvent(OpenPageEvent{QStringLiteral("settings")});
  rig.flush();
  ASSERT_NE(qobject_cast<SettingsPage*>(rig.shell().page()), nullptr);
  QWidget* focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr);
  EXPECT_TRUE(rig.shell().page()->isAncestorOf(focus));
  for (MovaroPage page : {MovaroPage::home, MovaroPage::subscriptions, MovaroPage::settings})
    EXPECT_FALSE(sidebar->navButton(page)->showsFocusRing()) << toName(page).toStdString();
}

TEST(ShellNavigationTest, MenuBarSheetConnectsAndNavigates) {
  struct Case {
    DisplayPhase phase;
    QString row;
    std::optional<QString> call;
    MovaroPage page;
  };
  // For the connect and disconnect rows the check is the engine call the row makes. For the
  // navigation rows, call is nullopt and the page reached is checked instead.
  const Case cases[] = {{DisplayPhase::disconnected, "Connect", "setConnection(true)", MovaroPage::home},
                        {DisplayPhase::connected, "Disconnect", "setConnection(false)", MovaroPage::home},
                        {DisplayPhase::disconnected, "Open Movaro", std::nullopt, MovaroPage::home},
                        {DisplayPhase::disconnected, "Subscription", std::nullopt, MovaroPage::subscriptions},
                        {DisplayPhase::disconnected, "Settings", std::nullopt, MovaroPage::settings}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.toStdString());
    ShellRig rig(withPhase(engineStateOf(1, 3), c.phase));
    rig.launch();
    // Each case starts on a page other than its target (home for the Settings row, settings for
    // all the others), so a working navigation is always visible as a page change.
    rig.controller->setPage(c.page == MovaroPage::settings ? MovaroPage::home : MovaroPage::settings);
    rig.flush();
    click(rig.shell().sidebar()->menuBarButton());
    MovaroSheet* sheet = rig.topSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->title(), "Menu Bar");
    auto* content = qobject_cast<MenuBarContent*>(sheet->content());
    ASSERT_NE(content, nullptr);
    // The sheet holds four rows in each phase: one connection row (Connect when disconnected,
    // Disconnect when connected) and three navigation rows.
    ASSERT_EQ(content->rows().size(), 4);
    MovaroRow* row = rowTitled(content, c.row);
    ASSERT_NE(row, nullptr);
    // Calls are cleared so that only what the tap triggers is checked.
    rig.engine.clearCalls();
    row->tap();
    rig.flush();
    // Tapping any row closes the menu-bar sheet, whether it connects or navigates.
    EXPECT_TRUE(rig.openSheets().isEmpty());
    if (c.call) {
      EXPECT_TRUE(rig.engine.calls().contains(*c.call)) << rig.engine.calls().join(' ').toStdString();
    } else {
      EXPECT_EQ(rig.controller->page(), c.page);
    }
  }
}

TEST(ShellNavigationTest, StatusRowGoesHomeAndExpandsTheCurrentGroupOnce) {
  ShellRig rig(withPhase(engineStateOf(2, 3), DisplayPhase::connected));
  rig.launch();
  SidebarStatus* status = rig.shell().sidebar()->statusRow();
  EXPECT_EQ(status->statusText()->text(), "Connected");
  EXPECT_EQ(status->serverText()->text(), rig.controller->currentNode()->name);
  // The status dot uses the success colour only in the connected phase. The next test checks the
  // muted colour in the other phases.
  EXPECT_EQ(status->dotColour(), MovaroColors::of(status).success);
  rig.controller->setPage(MovaroPage::settings);
  rig.flush();
  // Clicking the status row leaves settings for home and expands the group with id "s0".
  click(status);
  EXPECT_EQ(rig.controller->page(), MovaroPage::home);
  EXPECT_TRUE(rig.controller->expandedGroups().contains("s0"));
  // A second click must not toggle the group closed, because expanding is one-way here.
  click(status);
  EXPECT_TRUE(rig.controller->expandedGroups().contains("s0")) << "an expanded group stays expanded";
}

TEST(ShellNavigationTest, StatusTextsFollowThePhase) {
  struct Case {
    DisplayPhase phase;
    QString status;
  };
  const Case cases[] = {{DisplayPhase::connecting, "Connecting"},
                        {DisplayPhase::failed, "Connection failed"},
                        {DisplayPhase::disconnected, "Not connected"}};
  ShellRig rig;
  rig.launch();
  // A default rig has no selected node, so the server line shows the placeholder text.
  EXPECT_EQ(rig.shell().sidebar()->statusRow()->serverText()->text(), "No server selected");
  for (const Case& c : cases) {
    // Only the failed phase carries a message. The status text is still the fixed "Connection
    // failed", so the engine's message does not replace it.
    rig.setState(withPhase(
        EngineState{}, c.phase,
        c.phase == DisplayPhase::failed ? std::optional<QString>(QStringLiteral("连接失败")) : std::nullopt));
    EXPECT_EQ(rig.shell().sidebar()->statusRow()->statusText()->text(), c.status);
    // Connecting, failed and disconnected all use the muted dot colour.
    EXPECT_EQ(rig.shell().sidebar()->statusRow()->dotColour(), MovaroColors::of(rig.app.get()).textMuted);
  }
}

// --- layout ---

TEST(ShellLayoutTest, SidebarWidthsAndTheMenuButtonFollowTheWindowWidth) {
  struct Case {
    int width;
    int sidebar;  // 0: none, offered as a drawer
  };
  // The sidebar breakpoints, traced: 900 px and wider gives 208 px; 680 to 899 px gives 192 px;
  // 679 px and narrower gives none, and the sidebar is offered as a drawer. For example, 899 gives
  // 192 while 900 gives 208, and 680 gives 192 while 679 gives 0.
  const Case cases[] = {{1040, 208}, {900, 208}, {899, 192}, {800, 192},
                        {680, 192},  {679, 0},   {650, 0},   {360, 0}};
  ShellRig rig;
  rig.launch({1040, 840});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    // Only the narrowest case also lowers the window height, to 440.
    rig.resize(c.width, c.width == 360 ? 440 : 840);
    MovaroShell& shell = rig.shell();
    EXPECT_EQ(shell.titleBar()->height(), 44);
    // The title bar's menu button is visible exactly when there is no sidebar.
    EXPECT_EQ(shell.titleBar()->menuButton()->isVisible(), c.sidebar == 0);
    if (c.sidebar) {
      ASSERT_NE(shell.sidebar(), nullptr);
      EXPECT_EQ(shell.sidebar()->width(), c.sidebar);
    } else {
      EXPECT_EQ(shell.sidebar(), nullptr);
    }
    // The scroll area starts where the sidebar ends and takes the rest of the width, below the 44
    // px title bar. At 899 wide, for example, it sits at x 192 and is 707 wide.
    EXPECT_EQ(shell.scrollArea()->x(), c.sidebar);
    EXPECT_EQ(shell.scrollArea()->width(), c.width - c.sidebar);
    EXPECT_EQ(shell.scrollArea()->y(), 44);
    // Whatever the width, the page never exceeds the maximum width the shell reports for it.
    EXPECT_LE(shell.page()->width(), shell.pageMaxWidth());
  }
}

TEST(ShellLayoutTest, PageWidthLimitsAndThePageSitsCentred) {
  struct Case {
    MovaroPage page;
    double max;
  };
  // Each page has its own maximum width. A 1400 px window is wide enough for every page to reach
  // its maximum.
  const Case cases[] = {
      {MovaroPage::home, 680}, {MovaroPage::settings, 620}, {MovaroPage::subscriptions, 760}};
  ShellRig rig(engineStateOf(2, 2));
  rig.launch({1400, 840});
  for (const Case& c : cases) {
    rig.controller->setPage(c.page);
    rig.flush();
    EXPECT_EQ(rig.shell().pageMaxWidth(), c.max);
    QWidget* page = rig.shell().page();
    EXPECT_EQ(page->width(), c.max);
    const int left = page->x();
    // The right gap is the viewport width minus the page's x and width. A difference of up to 2 px
    // is allowed for rounding. For a 1192 px viewport and a 680 px page, both gaps are 256.
    const int right = rig.shell().scrollArea()->viewport()->width() - page->x() - page->width();
    EXPECT_LE(std::abs(left - right), 2) << "centred";
  }
}

TEST(ShellLayoutTest, TheSubscriptionsPageScrollsToItsLastCardAndNoFurther) {
  // Two columns, one column, and one column in a narrow window with the drawer.
  for (const QSize size : {QSize(1040, 840), QSize(820, 700), QSize(600, 700)}) {
    SCOPED_TRACE(size.width());
    ShellRig rig(engineStateOf(12, 3));
    rig.launch(size);
    rig.controller->setPage(MovaroPage::subscriptions);
    rig.flush();
    auto* page = qobject_cast<SubscriptionsPage*>(rig.shell().page());
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->cards().size(), 12);
    QWidget* host = rig.shell().scrollArea()->widget();
    int lastBottom = 0;
    // Each card's bottom edge is mapped into the scroll content's coordinates and the maximum is
    // kept. In two columns the last card in the list need not be the lowest one.
    for (const SubscriptionCard* card : page->cards())
      lastBottom = std::max(lastBottom, card->mapTo(host, QPoint(0, card->height())).y());
    // Below the last card only the page's bottom padding.
    EXPECT_EQ(host->height(), lastBottom + 32);
    // The scroll range equals the content height minus the viewport height, so scrolling stops at
    // that padding.
    EXPECT_EQ(rig.shell().scrollArea()->verticalScrollBar()->maximum(),
              host->height() - rig.shell().scrollArea()->viewport()->height());
  }
}

TEST(ShellLayoutTest, BelowTheSidebarWidthTheDrawerOpensAndGrowingBackClosesIt) {
  ShellRig rig(engineStateOf(1, 2));
  // 700 px is above the 680 px breakpoint, so the test starts with a sidebar.
  rig.launch({700, 840});
  ASSERT_NE(rig.shell().sidebar(), nullptr);
  rig.resize(650);
  EXPECT_EQ(rig.shell().sidebar(), nullptr);
  QAbstractButton* menu = rig.shell().titleBar()->menuButton();
  ASSERT_TRUE(menu->isVisible());
  EXPECT_EQ(menu->toolTip(), "Open navigation");
  click(menu);
  ASSERT_TRUE(rig.shell().isDrawerOpen());
  // Inside the drawer the sidebar has the full 208 px width, even though the window is narrow.
  EXPECT_EQ(rig.shell().drawer()->sidebar()->width(), 208);
  // The drawer covers the whole shell below the title bar, which stays uncovered.
  EXPECT_EQ(rig.shell().drawer()->geometry(),
            rig.shell().rect().adjusted(0, DesktopTitleBar::kHeight, 0, 0));

  // Navigating from the drawer closes it.
  click(rig.shell().drawer()->sidebar()->navButton(MovaroPage::settings));
  EXPECT_FALSE(rig.shell().isDrawerOpen());
  EXPECT_EQ(rig.controller->page(), MovaroPage::settings);

  // Escape and a tap beside it close it too.
  click(menu);
  QTest::keyClick(rig.shell().drawer(), Qt::Key_Escape);
  rig.flush();
  EXPECT_FALSE(rig.shell().isDrawerOpen());
  click(menu);
  // The point (500, 400) is in drawer coordinates and lies right of the 208 px sidebar, so the
  // click lands beside the sidebar and closes the drawer.
  QTest::mouseClick(rig.shell().drawer(), Qt::LeftButton, {}, QPoint(500, 400));
  rig.flush();
  EXPECT_FALSE(rig.shell().isDrawerOpen());

  click(menu);
  ASSERT_TRUE(rig.shell().isDrawerOpen());
  // 680 is the narrowest width with a sidebar. Growing to it closes an open drawer and brings the
  // docked sidebar back.
  rig.resize(680);
  EXPECT_FALSE(rig.shell().isDrawerOpen());
  EXPECT_NE(rig.shell().sidebar(), nullptr);
}

TEST(ShellLayoutTest, TheWindowButtonsStayInReachWhileTheDrawerIsOpen) {
  ShellRig rig(engineStateOf(1, 2));
  // 420 px is below the sidebar breakpoint, so the title bar offers the drawer.
  rig.launch({420, 700});
  DesktopTitleBar* bar = rig.shell().titleBar();
  for (auto kind : {WindowButton::Kind::close, WindowButton::Kind::minimize, WindowButton::Kind::zoom}) {
    SCOPED_TRACE(static_cast<int>(kind));
    click(bar->menuButton());
    ASSERT_TRUE(rig.shell().isDrawerOpen());
    WindowButton* button = bar->windowButton(kind);
    // The button's rectangle is mapped into shell coordinates so it can be compared with the
    // drawer's geometry.
    const QRect onShell(button->mapTo(&rig.shell(), QPoint(0, 0)), button->size());
    EXPECT_FALSE(rig.shell().drawer()->geometry().intersects(onShell));
    // What a click there reaches is the button, not the drawer.
    EXPECT_EQ(rig.shell().childAt(onShell.center()), button);
    EXPECT_TRUE(button->isVisible());
    rig.window.clearCalls();
    click(button);
    // Each window button makes exactly one call on the window control.
    EXPECT_EQ(rig.window.calls().size(), 1);
    // The menu button is in reach too: it closes the drawer again (opened anew where the window
    // button's own action closed it).
    QAbstractButton* menu = bar->menuButton();
    // The window button's own action may have closed the drawer, so it is reopened if needed
    // before the menu button's own toggle is checked.
    if (!rig.shell().isDrawerOpen()) click(menu);
    ASSERT_TRUE(rig.shell().isDrawerOpen());
    EXPECT_EQ(rig.shell().childAt(menu->mapTo(&rig.shell(), menu->rect().center())), menu);
    click(menu);
    EXPECT_FALSE(rig.shell().isDrawerOpen());
  }
}

TEST(DesktopTitleBarTest, WindowButtonsAreNamedForAssistiveTechnology) {
  ShellRig rig;
  rig.launch();
  DesktopTitleBar* bar = rig.shell().titleBar();
  const struct {
    WindowButton::Kind kind;
    const char* name;
  } cases[] = {{WindowButton::Kind::close, "Close window"},
               {WindowButton::Kind::minimize, "Minimize"},
               {WindowButton::Kind::zoom, "Maximize"}};
  for (const auto& c : cases) {
    // Each window button must expose a button role and a readable name to assistive technology.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(bar->windowButton(c.kind));
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->text(QAccessible::Name), QString::fromUtf8(c.name));
    EXPECT_EQ(face->role(), QAccessible::Button);
  }
  // After a switch to German, the close button's accessible name follows the German catalogue's
  // tooltip text.
  rig.setState(inLanguage(engineStateOf(0, 0), AppLanguage::german));
  EXPECT_EQ(bar->windowButton(WindowButton::Kind::close)->accessibleName(), catalogue("de")->tooltipCloseWindow());
}

TEST(ShellLayoutTest, TabGoesThroughTheMenuButtonTheSidebarAndThePage) {
  ShellRig rig(engineStateOf(1, 2));
  rig.launch({1040, 840});
  ShellSidebar* sidebar = rig.shell().sidebar();
  // The expected Tab order in the wide layout. The menu button is hidden there, so the sidebar's
  // first entry starts the chain.
  const QList<QWidget*> expected{sidebar->navButton(MovaroPage::home),
                                 sidebar->navButton(MovaroPage::subscriptions),
                                 sidebar->navButton(MovaroPage::settings),
                                 sidebar->rulesButton(),
                                 sidebar->checkButton(),
                                 sidebar->statusRow(),
                                 sidebar->menuBarButton()};
  expected.first()->setFocus();
  for (int i = 1; i < expected.size(); ++i) {
    // Tab goes to whatever holds focus now, so each press advances one stop from the last.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), expected[i]) << i;
  }
  // One Tab past the sidebar's last stop enters the page.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_TRUE(rig.shell().page()->isAncestorOf(QApplication::focusWidget()));

  // At 650 px there is no sidebar, so the next Tab stop after the title bar's menu button is
  // inside the page.
  rig.resize(650);
  QAbstractButton* menu = rig.shell().titleBar()->menuButton();
  menu->setFocus();
  QTest::keyClick(menu, Qt::Key_Tab);
  EXPECT_TRUE(rig.shell().page()->isAncestorOf(QApplication::focusWidget()));
  EXPECT_EQ(menu->accessibleName(), "Open navigation");
}

// Each Tab stop of each page, with a subscription and its group open: the accessibility tree
// gives it an action (Space and Return do something there), and its frame with the focus shows a
// ring round it, on every side, against its frame without.
TEST(ShellFocusTest, EveryTabStopActsAndShowsARingAPersonCanSee) {
  // A node is selected, and its group "s0" is opened next, so the node list joins the Tab chain.
  ShellRig rig(withSelected(engineStateOf(1, 3), QStringLiteral("s0-1")));
  rig.launch();
  QApplication::setActiveWindow(rig.app->window());
  rig.controller->toggleGroup(QStringLiteral("s0"));
  // The group's expansion gets time to finish before any stop is measured.
  rig.advance(500ms);
  SidebarButton* start = rig.shell().sidebar()->navButton(MovaroPage::home);
  for (MovaroPage page : {MovaroPage::home, MovaroPage::subscriptions, MovaroPage::settings}) {
    rig.controller->setPage(page);
    rig.advance(500ms);
    // Focus first goes to the window with a non-keyboard reason, so the Tab-reason focus on the
    // start entry counts as fresh keyboard focus on each page.
    rig.app->window()->setFocus(Qt::OtherFocusReason);
    start->setFocus(Qt::TabFocusReason);
    int stops = 0;
    // Walks the Tab chain until it returns to the start, capped at 100 stops so a chain that never
    // wraps ends the loop.
    for (QWidget* at = start; stops < 100; ++stops) {
      const QString where = toName(page) + QStringLiteral(" stop %1: ").arg(stops) +
                            QString::fromLatin1(at->metaObject()->className()) + u' ' + at->accessibleName();
      SCOPED_TRACE(where.toStdString());
      QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(at);
      ASSERT_NE(iface, nullptr);
      // Actions come from the accessible action interface. A stop without one yields an empty
      // list.
      QStringList actions = iface->actionInterface() ? iface->actionInterface()->actionNames() : QStringList();
      // A node list chooses its focused row on Space and Return (its own keyboard test).
      auto* list = qobject_cast<NodeList*>(at);
      // A node list is exempt from the action check, because it acts through its focused row.
      EXPECT_TRUE(list || actions.contains(QAccessibleActionInterface::pressAction()) ||
                  actions.contains(QAccessibleActionInterface::toggleAction()))
          << "a Tab stop that does nothing: " << actions.join(u',').toStdString();
      EXPECT_TRUE(focus_ring::shows(at));
      // For a node list the ring surrounds the focused row, so only that row's rectangle is
      // compared.
      const QRect area = list ? list->rowRect(list->focusedRow()) : at->rect();
      // The stop is grabbed with focus, then grabbed again after focus moves to the window.
      // ringCover measures how much the two images differ round the ring, and the result must
      // reach kRingCover.
      const QImage focused = at->grab().toImage().copy(area);
      rig.app->window()->setFocus(Qt::OtherFocusReason);
      const QImage plain = at->grab().toImage().copy(area);
      EXPECT_GE(test::ringCover(focused, plain), test::kRingCover) << "no ring a person can see";
      // Focus was moved away for the plain image, so it is restored with the Tab reason before Tab
      // moves on.
      at->setFocus(Qt::TabFocusReason);
      QTest::keyClick(at, Qt::Key_Tab);
      rig.flush();
      at = QApplication::focusWidget();
      ASSERT_NE(at, nullptr);
      if (at == start) break;
    }
    // The chain must come round within 100 stops and hold at least seven, matching the seven
    // sidebar stops the earlier Tab test lists.
    EXPECT_LT(stops, 100) << "the Tab chain does not come round";
    EXPECT_GE(stops, 7);
  }
}

// A page keeps the row of a long list that the keyboard is on in sight: a Tab into the list
// shows its first row, not the list's middle; Down and Up bring each row into view, also rows
// above the view, and after the user scrolled away by hand.
TEST(ShellFocusTest, TheRowTheKeyboardIsOnInALongListStaysInSight) {
  ShellRig rig(withSelected(engineStateOf(1, 20), QStringLiteral("s0-1")));
  // The window is only 440 px tall, so the 20-row list is taller than the viewport.
  rig.launch({1040, 440});
  QApplication::setActiveWindow(rig.app->window());
  auto* home = qobject_cast<HomePage*>(rig.shell().page());
  ASSERT_NE(home, nullptr);
  ASSERT_EQ(home->groups().size(), 1);
  // The group is toggled only when collapsed, because toggling an expanded group would close it.
  if (!home->groups().front()->isExpanded()) rig.controller->toggleGroup(QStringLiteral("s0"));
  rig.flush();
  rig.advance(500ms);
  NodeGroup* group = home->groups().front();
  NodeList* list = group->list();
  ASSERT_NE(list, nullptr);
  QScrollArea* scroll = rig.shell().scrollArea();
  ASSERT_GT(list->height(), scroll->viewport()->height());
  // A row counts as in sight only when its whole rectangle, translated into viewport coordinates,
  // lies inside the viewport.
  const auto inSight = [&](int row) {
    const QRect r = list->rowRect(row).translated(list->mapTo(scroll->viewport(), QPoint(0, 0)));
    return scroll->viewport()->rect().contains(r);
  };
  const auto key = [&](Qt::Key k) {
    QTest::keyClick(QApplication::focusWidget(), k);
    rig.flush();
  };

  // The group's refresh button precedes the list in the Tab chain, so one Tab from it enters the
  // list on row 0.
  group->refresh()->setFocus(Qt::TabFocusReason);
  key(Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), list);
  ASSERT_EQ(list->focusedRow(), 0);
  EXPECT_TRUE(inSight(0));
  const int last = static_cast<int>(list->rows().size()) - 1;
  for (int row = 1; row <= last; ++row) {
    key(Qt::Key_Down);
    ASSERT_EQ(list->focusedRow(), row);
    EXPECT_TRUE(inSight(row)) << "row " << row;
  }
  // Walking back up checks rows that had scrolled above the view.
  for (int row = last - 1; row >= 0; --row) {
    key(Qt::Key_Up);
    EXPECT_TRUE(inSight(row)) << "row " << row;
  }

  // Scrolled away by hand, the next key brings the row back.
  scroll->verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
  rig.flush();
  ASSERT_FALSE(inSight(0));
  key(Qt::Key_Down);
  EXPECT_TRUE(inSight(1));
}

// Page Down and Page Up move the node list's keyboard row by the rows that fill the view, Home and
// End to its ends; the row stays in sight.
TEST(ShellFocusTest, ThePageKeysMoveTheNodeListsRowByAPage) {
  // 40 rows make the list taller than two viewports, so Page Down and Page Up stop short of the
  // list's ends.
  ShellRig rig(withSelected(engineStateOf(1, 40), QStringLiteral("s0-1")));
  rig.launch({1040, 440});
  QApplication::setActiveWindow(rig.app->window());
  auto* home = qobject_cast<HomePage*>(rig.shell().page());
  ASSERT_NE(home, nullptr);
  if (!home->groups().front()->isExpanded()) rig.controller->toggleGroup(QStringLiteral("s0"));
  rig.flush();
  rig.advance(500ms);
  NodeList* list = home->groups().front()->list();
  ASSERT_NE(list, nullptr);
  QScrollArea* scroll = rig.shell().scrollArea();
  const int view = scroll->viewport()->height();
  ASSERT_GT(list->height(), 2 * view);
  const int last = static_cast<int>(list->rows().size()) - 1;
  const auto inSight = [&](int row) {
    const QRect r = list->rowRect(row).translated(list->mapTo(scroll->viewport(), QPoint(0, 0)));
    return scroll->viewport()->rect().contains(r);
  };
  // The height from the top of one row to the bottom of another.
  const auto span = [&](int top, int bottom) { return list->rowRect(bottom).bottom() + 1 - list->rowRect(top).top(); };
  const auto key = [&](Qt::Key k) {
    QTest::keyClick(QApplication::focusWidget(), k);
    rig.flush();
  };
  list->setFocus(Qt::TabFocusReason);
  rig.flush();
  ASSERT_EQ(list->focusedRow(), 0);

  key(Qt::Key_PageDown);
  const int down = list->focusedRow();
  ASSERT_GT(down, 1);
  // Page Down lands on the farthest row such that rows 0 through it still fit in one view, while
  // one more row would not fit.
  EXPECT_LE(span(0, down), view);
  EXPECT_GT(span(0, down + 1), view);
  EXPECT_TRUE(inSight(down));
  key(Qt::Key_End);
  EXPECT_EQ(list->focusedRow(), last);
  EXPECT_TRUE(inSight(last));
  key(Qt::Key_PageUp);
  const int up = list->focusedRow();
  // Page Up from the last row is the mirror case: the rows from up to last fit in one view, and
  // one more row above would not.
  ASSERT_LT(up, last - 1);
  EXPECT_LE(span(up, last), view);
  EXPECT_GT(span(up - 1, last), view);
  EXPECT_TRUE(inSight(up));
  key(Qt::Key_Home);
  EXPECT_EQ(list->focusedRow(), 0);
  EXPECT_TRUE(inSight(0));
  // Page Up on row 0 stays on row 0 rather than moving past the start.
  key(Qt::Key_PageUp);
  EXPECT_EQ(list->focusedRow(), 0);
}

// Whether `w` lies whole inside the view of every scroll area around it.
bool wholeInView(QWidget* w) {
  if (!w || !w->isVisible()) return false;
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    auto* scroll = qobject_cast<QScrollArea*>(p);
    if (!scroll || !scroll->widget() || !scroll->widget()->isAncestorOf(w)) continue;
    const QRect at(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
    if (!scroll->viewport()->rect().contains(at)) return false;
  }
  return true;
}

// Home's lone "Rule source" row on a page taller than the window, wide and at the narrowest: Up
// and Down move the keyboard to the control above or below, the page keys, Home and End move it
// with the view; after each key the control it is on lies whole in view and shows its ring, and
// the view never moved while the keyboard stayed. Return then acts on the row in sight.
TEST(ShellFocusTest, KeysOnHomesLoneRowKeepTheKeyboardInSight) {
  // Each key is tried in the wide window and in the narrowest one.
  for (const QSize size : {QSize(1040, 440), QSize(360, 440)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    ShellRig rig(withSelected(engineStateOf(2, 20), QStringLiteral("s0-1")));
    rig.launch(size);
    QApplication::setActiveWindow(rig.app->window());
    auto* home = qobject_cast<HomePage*>(rig.shell().page());
    ASSERT_NE(home, nullptr);
    // Expanding the first group makes the page taller than the 440 px window.
    if (!home->groups().front()->isExpanded()) rig.controller->toggleGroup(QStringLiteral("s0"));
    rig.advance(500ms);
    QScrollBar* bar = rig.shell().scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the page is taller than the window";
    MovaroRow* rules = home->rulesLink();
    ASSERT_NE(rules, nullptr);
    const auto press = [&](Qt::Key key) {
      QTest::keyClick(QApplication::focusWidget(), key);
      rig.flush();
    };
    for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_PageDown, Qt::Key_PageUp, Qt::Key_End, Qt::Key_Home}) {
      SCOPED_TRACE(QKeySequence(key).toString().toStdString());
      // Each key starts from the rules row, focused with the Tab reason, and the view's scroll
      // value is recorded only after that focus has settled.
      rules->setFocus(Qt::TabFocusReason);
      rig.flush();
      ASSERT_TRUE(wholeInView(rules));
      const int view = bar->value();
      press(key);
      QWidget* focus = QApplication::focusWidget();
      ASSERT_NE(focus, nullptr);
      EXPECT_TRUE(wholeInView(focus)) << focus->metaObject()->className();
      EXPECT_TRUE(focus_ring::shows(focus));
      // Where a key leaves the keyboard on the row, the page must not scroll either.
      if (focus == rules) {
        EXPECT_EQ(bar->value(), view) << "the view moved without the keyboard";
      }
      // Up and Down must reach a control above or below, because the rules row is not alone in
      // either direction.
      if (key == Qt::Key_Up || key == Qt::Key_Down) {
        EXPECT_NE(focus, rules) << "a control lies that way";
      }
      // Page Down must scroll the view further, not only move the keyboard.
      if (key == Qt::Key_PageDown) {
        EXPECT_GT(bar->value(), view) << "the view went on with the keyboard";
      }
    }
    // Down and Up come back to the row; Page Down on it never leaves it out of sight.
    rules->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Down);
    press(Qt::Key_Up);
    EXPECT_EQ(QApplication::focusWidget(), rules);
    EXPECT_TRUE(wholeInView(rules));
    // Return on the row must open the rules sheet.
    press(Qt::Key_Return);
    ASSERT_NE(rig.topSheet(), nullptr);
    EXPECT_EQ(rig.topSheet()->title(), "Rules");
  }
}

// A sheet opened by the keyboard in the smallest window opens with its title and close button in
// sight, the keyboard on its first or its checked control, also in sight, or on the close button
// where the first control lies below the fold.
TEST(ShellFocusTest, ASheetOpenedByTheKeyboardInTheSmallestWindowShowsItsTitle) {
  struct Case {
    const char* name;
    MovaroPage page;
    std::function<QWidget*(QWidget*)> opener;
  };
  // Each opener returns the control that opens a sheet. cards().value(0) gives null when there is
  // no card, which the assertion catches.
  const QList<Case> cases = {
      {"appearance", MovaroPage::settings, [](QWidget* p) { return qobject_cast<SettingsPage*>(p)->appearanceRow(); }},
      {"language", MovaroPage::settings, [](QWidget* p) { return qobject_cast<SettingsPage*>(p)->languageRow(); }},
      {"close behaviour", MovaroPage::settings, [](QWidget* p) { return qobject_cast<SettingsPage*>(p)->closeRow(); }},
      {"about", MovaroPage::settings, [](QWidget* p) { return qobject_cast<SettingsPage*>(p)->aboutRow(); }},
      {"rules", MovaroPage::home, [](QWidget* p) { return qobject_cast<HomePage*>(p)->rulesLink(); }},
      {"add subscription", MovaroPage::subscriptions,
       [](QWidget* p) { return qobject_cast<SubscriptionsPage*>(p)->addButton(); }},
      {"subscription detail", MovaroPage::subscriptions,
       [](QWidget* p) { return qobject_cast<SubscriptionsPage*>(p)->cards().value(0); }},
      {"connection check", MovaroPage::settings, [](QWidget* p) { return qobject_cast<SettingsPage*>(p)->checkRow(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRig rig(inLanguage(engineStateOf(1, 3), AppLanguage::english));
    // 360 by 440 is the smallest window these tests use.
    rig.launch({360, 440});
    QApplication::setActiveWindow(rig.app->window());
    rig.controller->setPage(c.page);
    rig.advance(500ms);
    QWidget* opener = c.opener(rig.shell().page());
    ASSERT_NE(opener, nullptr);
    opener->setFocus(Qt::TabFocusReason);
    // The sheet is opened with Return, so it counts as opened by the keyboard.
    QTest::keyClick(opener, Qt::Key_Return);
    rig.advance(500ms);
    MovaroSheet* sheet = rig.topSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(wholeInView(sheet->header())) << "the title is cut off";
    ASSERT_NE(sheet->closeButton(), nullptr);
    EXPECT_TRUE(wholeInView(sheet->closeButton()));
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus && sheet->isAncestorOf(focus));
    EXPECT_TRUE(wholeInView(focus)) << focus->metaObject()->className();
    EXPECT_TRUE(focus_ring::shows(focus));
    // Where its first control lies below the fold, the keyboard starts on the close button and
    // Tab brings that control into view.
    if (focus == sheet->closeButton()) {
      QTest::keyClick(focus, Qt::Key_Tab);
      rig.flush();
      focus = QApplication::focusWidget();
      EXPECT_EQ(focus, sheet->firstFocus());
      EXPECT_TRUE(wholeInView(focus));
    }
  }
}

TEST(ShellLayoutTest, ThePagesScrollBarShowsOnlyWhenThePageOverflows) {
  // At 1400 px tall the content fits, so the scroll range is zero and the bar is hidden.
  ShellRig rig(engineStateOf(6, 8));
  rig.launch({1040, 1400});
  QScrollBar* bar = rig.shell().scrollArea()->verticalScrollBar();
  ASSERT_EQ(bar->maximum(), 0);
  EXPECT_FALSE(bar->isVisible());

  rig.resize(1040, 480);
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_TRUE(bar->isVisible());
  // Once the page overflows, the bar shows and is 10 px wide.
  EXPECT_EQ(bar->width(), 10);

  rig.resize(1040, 1400);
  EXPECT_EQ(bar->maximum(), 0);
  EXPECT_FALSE(bar->isVisible());
}

TEST(ShellLayoutTest, SwitchingToSettingsScrollsToTheTopAndReadsTheNotificationPermissionAgain) {
  ShellRig rig(engineStateOf(6, 8));
  rig.launch({1040, 480});
  // Every subscription group is expanded so the page overflows at 480 px, and the bar is then
  // moved to the bottom.
  for (const auto& sub : rig.controller->subscriptions()) rig.controller->toggleGroup(sub->id());
  rig.flush();
  QScrollBar* bar = rig.shell().scrollArea()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum());
  rig.engine.clearCalls();

  click(rig.shell().sidebar()->navButton(MovaroPage::settings));
  // Opening settings always scrolls back to the top.
  EXPECT_EQ(bar->value(), 0);
  // Each switch to settings reads the notification permission exactly once. A rebuild on the same
  // page and a switch to another page read nothing, so the count only reaches 2 on the next switch
  // to settings.
  EXPECT_EQ(rig.engine.callCount("reconcileNotifications"), 1);
  // A rebuild on the same page reads nothing again.
  rig.setState(engineStateOf(6, 8));
  EXPECT_EQ(rig.engine.callCount("reconcileNotifications"), 1);
  click(rig.shell().sidebar()->navButton(MovaroPage::subscriptions));
  EXPECT_EQ(rig.engine.callCount("reconcileNotifications"), 1);
  click(rig.shell().sidebar()->navButton(MovaroPage::settings));
  EXPECT_EQ(rig.engine.callCount("reconcileNotifications"), 2);
}

// --- title bar ---

TEST(DesktopTitleBarTest, WindowButtonsActOnTheWindow) {
  ShellRig rig;
  rig.launch();
  DesktopTitleBar* bar = rig.shell().titleBar();
  rig.window.clearCalls();
  click(bar->windowButton(WindowButton::Kind::zoom));
  click(bar->windowButton(WindowButton::Kind::zoom));
  click(bar->windowButton(WindowButton::Kind::minimize));
  click(bar->windowButton(WindowButton::Kind::close));
  // Zoom toggles, so two clicks give maximize and then unmaximize, followed by minimize and close
  // in click order.
  EXPECT_EQ(rig.window.calls(), (QStringList{"maximize()", "unmaximize()", "minimize()", "close()"}));
  // Room on the left for the three buttons, the name centred between equal rooms.
  for (auto kind : {WindowButton::Kind::close, WindowButton::Kind::minimize, WindowButton::Kind::zoom}) {
    // Each window button must end left of kButtonRoom, the space kept for them on the left.
    EXPECT_LT(bar->windowButton(kind)->geometry().right(), DesktopTitleBar::kButtonRoom);
  }
  EXPECT_EQ(bar->titleText()->text(), "Movaro 沐岚");
  // A centred title has equal gaps on both sides, and QRect::right is inclusive. For a 1040 px bar
  // and a title from 470 to 569, the gap on the right is 1040 - 569 - 1 = 470.
  EXPECT_EQ(bar->titleText()->x(), bar->width() - bar->titleText()->geometry().right() - 1);
}

TEST(DesktopTitleBarTest, DraggingTheBarMovesTheWindow) {
  struct Case {
    bool systemDrag;
    QStringList calls;
  };
  // With a system drag only startDragging is called. Without one, the window is also moved by the
  // drag delta: (100, 50) plus (40, 20) gives (140, 70).
  const Case cases[] = {{true, {"startDragging()"}}, {false, {"startDragging()", "setPosition(140,70)"}}};
  for (const Case& c : cases) {
    ShellRig rig;
    rig.launch();
    rig.window.setPosition({100, 50});
    rig.window.setSystemDrag(c.systemDrag);
    rig.window.clearCalls();
    DesktopTitleBar* bar = rig.shell().titleBar();
    const QPoint local(400, 20);
    const QPoint global = bar->mapToGlobal(local);
    // The press, move and release are sent straight to the bar, so they bypass the window system's
    // routing.
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(bar, &press);
    QMouseEvent move(QEvent::MouseMove, local + QPoint(40, 20), global + QPoint(40, 20), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(bar, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, local + QPoint(40, 20), global + QPoint(40, 20),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(bar, &release);
    EXPECT_EQ(rig.window.calls(), c.calls);
  }
}

// --- link errors and imports ---

MovaroText* descriptionOf(MovaroSheet* sheet, const QString& text) {
  for (MovaroText* t : sheet->findChildren<MovaroText*>()) {
    if (t->text() == text) return t;
  }
  return nullptr;
}

TEST(ShellSheetsTest, LinkErrorsShowOneAtATimeAndTheLastWaitingOneFollows) {
  ShellRig rig;
  rig.launch();
  // The engine sends the three messages in core text. coreText gives the version shown in the
  // English interface, which must differ from the raw message.
  const QString first = QStringLiteral("无法识别这个链接。");
  const QString second = QStringLiteral("链接缺少参数「url」，请手动导入订阅地址。");
  const QString third = QStringLiteral("无法识别这个链接（clash）。");
  rig.engine.emitEvent(ImportErrorEvent{first});
  rig.flush();
  ASSERT_EQ(rig.openSheets().size(), 1);
  MovaroSheet* sheet = rig.topSheet();
  EXPECT_EQ(sheet->title(), "Can't open this link");
  const QString shown = l10n::MovaroL10n::coreText(rig.app.get(), first);
  EXPECT_NE(shown, first) << "translated for the English interface";
  EXPECT_NE(descriptionOf(sheet, shown), nullptr);
  EXPECT_TRUE(rig.shell().showingLinkError());

  // Both errors arrive while the first sheet is open. Only one link-error sheet shows at a time,
  // and only the last waiting error is kept, so the second is dropped.
  rig.engine.emitEvent(ImportErrorEvent{second});
  rig.engine.emitEvent(ImportErrorEvent{third});
  rig.flush();
  ASSERT_EQ(rig.openSheets().size(), 1) << "one link error sheet at a time";

  auto* gotIt = sheet->findChild<MovaroButton*>("link-error-got-it");
  ASSERT_NE(gotIt, nullptr);
  EXPECT_EQ(gotIt->text(), "Got it");
  // Closing the first sheet opens a new sheet holding the third error.
  click(gotIt);
  ASSERT_EQ(rig.openSheets().size(), 1);
  MovaroSheet* next = rig.topSheet();
  EXPECT_NE(next, sheet);
  EXPECT_NE(descriptionOf(next, l10n::MovaroL10n::coreText(rig.app.get(), third)), nullptr) << "the last one";
  next->dismiss();
  rig.flush();
  EXPECT_TRUE(rig.openSheets().isEmpty());
  // After the last sheet closes, the shell no longer reports showing a link error.
  EXPECT_FALSE(rig.shell().showingLinkError());
}

TEST(ShellSheetsTest, ImportAndLinkErrorFromBeforeTheShellExistedShowOnceAfterTheFirstFrame) {
  ShellRig rig;
  // The import request arrives before any app exists, so the controller holds it as a pending
  // import.
  rig.engine.emitEvent(ImportRequestEvent{QStringLiteral("https://sub.example/new")});
  rig.flush();
  rig.window.show();
  rig.window.focus();
  // The app is built by hand rather than with launch(), so the test can look between show() and
  // the first flush.
  rig.app =
      std::make_unique<MovaroApp>(*rig.controller, rig.window, rig.lifecycle, rig.appearance, rig.scheduler);
  rig.app->resize(1040, 840);
  rig.app->show();
  // Nothing opens before the first frame has been processed.
  EXPECT_TRUE(rig.openSheets().isEmpty()) << "not before the first frame";
  rig.flush();
  ASSERT_EQ(rig.openSheets().size(), 1);
  auto* editor = rig.topSheet()->findChild<SubscriptionEditor*>();
  ASSERT_NE(editor, nullptr) << "the import sheet";
  EXPECT_EQ(editor->urlField()->toPlainText(), "https://sub.example/new")
      << "the import sheet holds the link";
  rig.flush();
  EXPECT_EQ(rig.openSheets().size(), 1) << "once";
  // The pending import is consumed when its sheet opens, so it cannot open a second time.
  EXPECT_FALSE(rig.controller->takePendingImport().has_value());
}

// Saved data that was not read at start is told once, after start, with where the file is: the
// subscriptions and rules, the settings, or both in one sheet.
TEST(ShellSheetsTest, AnUnreadStoredStateIsToldOnceWithWhereTheFileIs) {
  struct Case {
    StoredStateNotice notice;
    QString text;
  };
  // Each case is a notice and the exact text the sheet must show. With the first flag set, the
  // text says the file was kept aside under its new path; without it, the file stays untouched.
  // The last case joins the state paragraph and the settings paragraph with a blank line in one
  // sheet.
  const QList<Case> cases = {
      {{StateLoadStatus::unreadable, QStringLiteral("/s/state.json.enc.unreadable-20261215T160000Z"), true, false},
       QStringLiteral("Your saved subscriptions and rules could not be read, so Movaro started empty. The file was "
                      "kept aside as /s/state.json.enc.unreadable-20261215T160000Z.")},
      {{StateLoadStatus::unreadable, QStringLiteral("/s/state.json.enc"), false, false},
       QStringLiteral("Your saved subscriptions and rules could not be read, so Movaro started empty. The file stays "
                      "untouched at /s/state.json.enc; nothing is saved until Movaro restarts.")},
      {{StateLoadStatus::unavailable, QStringLiteral("/s/state.json.enc"), false, true},
       QStringLiteral("Your saved subscriptions and rules could not be read this time: the keychain is locked. The "
                      "file at /s/state.json.enc is untouched and will be read at the next start; changes made now "
                      "are not saved.")},
      {{StateLoadStatus::ok, {}, false, false, UnreadableStoreFile{QStringLiteral("/p/prefs.json.unreadable-1"), true}},
       QStringLiteral("Your saved settings could not be read, so Movaro started with the default settings. The file "
                      "was kept aside as /p/prefs.json.unreadable-1.")},
      {{StateLoadStatus::unreadable, QStringLiteral("/s/state.json.enc.unreadable-2"), true, false,
        UnreadableStoreFile{QStringLiteral("/p/prefs.json"), false}},
       QStringLiteral("Your saved subscriptions and rules could not be read, so Movaro started empty. The file was "
                      "kept aside as /s/state.json.enc.unreadable-2.\n\nYour saved settings could not be read, so "
                      "Movaro started with the default settings. The file was left at /p/prefs.json.")},
  };
  for (const Case& c : cases) {
    EngineState state;
    state.storedState = c.notice;
    ShellRig rig(state);
    rig.launch();
    ASSERT_EQ(rig.openSheets().size(), 1);
    MovaroSheet* sheet = rig.topSheet();
    EXPECT_EQ(sheet->title(), "Saved data could not be read");
    EXPECT_NE(descriptionOf(sheet, c.text), nullptr) << c.text.toStdString();
    EXPECT_TRUE(rig.shell().showingStoredState());
    click(sheet->findChild<MovaroButton*>("stored-state-got-it"));
    rig.flush();
    EXPECT_TRUE(rig.openSheets().isEmpty());
    // The later state carries the same notice, but the sheet is not shown again.
    rig.engine.setState(state);  // every later state still carries it
    rig.flush();
    EXPECT_TRUE(rig.openSheets().isEmpty()) << "told once";
  }
}

// A file set aside because the keychain refused its key: the sheet names the keychain and the file,
// says that it waits and comes back, and then tells once that it was read back, or that its key no
// longer opens it. The start before it says what a third refusal does.
TEST(ShellSheetsTest, AFileSetAsideForARefusedKeyIsToldWithTheKeychainAndWhereItIs) {
  struct Case {
    StoredStateNotice notice;
    QString title;
    QString text;
  };
  // The notices are built up here. keyRefused, readBack, earlierFile and earlierUnreadable are set
  // after construction, each choosing its own title and text.
  const QString aside = QStringLiteral("/s/state.json.enc.unreadable-20261216T031552Z");
  StoredStateNotice refusedAtStart{StateLoadStatus::unavailable, QStringLiteral("/s/state.json.enc"), false, false};
  StoredStateNotice refused{StateLoadStatus::unreadable, aside, true, false};
  refused.keyRefused = true;
  StoredStateNotice readBack{StateLoadStatus::ok, {}, false, false};
  readBack.readBack = true;
  StoredStateNotice earlier{StateLoadStatus::ok, {}, false, false};
  earlier.earlierFile = aside;
  // This notice copies the read-back one and adds an unreadable settings file. Its title is then
  // the "could not be read" one, not "read back".
  StoredStateNotice readBackAndSettings = readBack;
  readBackAndSettings.settings = UnreadableStoreFile{QStringLiteral("/p/prefs.json.unreadable-1"), true};
  StoredStateNotice unopened{StateLoadStatus::ok, {}, false, false};
  unopened.earlierUnreadable = aside;
  const QList<Case> cases = {
      {refusedAtStart, QStringLiteral("Saved data could not be read"),
       QStringLiteral("Your saved subscriptions and rules could not be read this time: the keychain did not hand out "
                      "the key. The file at /s/state.json.enc is untouched and Movaro tries it again at the next "
                      "start; changes made now are not saved. Should the keychain refuse the key at three starts in "
                      "a row, Movaro keeps the file aside, starts empty and reads the file back as soon as the "
                      "keychain hands out the key.")},
      {refused, QStringLiteral("Saved data could not be read"),
       QStringLiteral("Your saved subscriptions and rules could not be read: the keychain refused the key at several "
                      "starts in a row, so Movaro started empty. The file is kept aside as ") +
           aside +
           QStringLiteral(". As soon as the keychain hands out the key again, Movaro reads it back and adds its "
                          "subscriptions and rules to what you have then.")},
      {readBack, QStringLiteral("Saved data read back"),
       QStringLiteral("The keychain hands out the key again, so Movaro read back your saved subscriptions and rules "
                      "from the file it had kept aside.")},
      {earlier, QStringLiteral("Saved data could not be read"),
       QStringLiteral("Your subscriptions and rules from before the keychain refused the key are still kept aside as ") +
           aside +
           QStringLiteral(": the keychain did not hand out their key this time. As soon as it does, Movaro reads "
                          "them back and adds them to what you have then.")},
      {readBackAndSettings, QStringLiteral("Saved data could not be read"),
       QStringLiteral("The keychain hands out the key again, so Movaro read back your saved subscriptions and rules "
                      "from the file it had kept aside.\n\nYour saved settings could not be read, so Movaro started "
                      "with the default settings. The file was kept aside as /p/prefs.json.unreadable-1.")},
      {unopened, QStringLiteral("Saved data could not be read"),
       QStringLiteral("Your subscriptions and rules from before the keychain refused the key could not be read back: "
                      "the keychain answers again, but the file kept aside as ") +
           aside + QStringLiteral(" cannot be read with it. Movaro no longer waits for it; the file stays where it is.")},
  };
  // Each case launches a fresh rig with only its notice. The sheet must be dismissed once and must
  // not return when the same state arrives again.
  for (const Case& c : cases) {
    EngineState state;
    state.storedState = c.notice;
    ShellRig rig(state);
    rig.launch();
    ASSERT_EQ(rig.openSheets().size(), 1);
    MovaroSheet* sheet = rig.topSheet();
    EXPECT_EQ(sheet->title(), c.title);
    EXPECT_NE(descriptionOf(sheet, c.text), nullptr) << c.text.toStdString();
    click(sheet->findChild<MovaroButton*>("stored-state-got-it"));
    rig.flush();
    rig.engine.setState(state);
    rig.flush();
    EXPECT_TRUE(rig.openSheets().isEmpty()) << "told once";
  }
}

// A file set aside at start and read back later in the run: the start's sheet, then once the news.
TEST(ShellSheetsTest, AFileReadBackDuringTheRunIsToldOnceAfterTheStartsSheet) {
  // The start shows the refused-key sheet first.
  StoredStateNotice refused{StateLoadStatus::unreadable, QStringLiteral("/s/state.json.enc.unreadable-1"), true, false};
  refused.keyRefused = true;
  EngineState state;
  state.storedState = refused;
  ShellRig rig(state);
  rig.launch();
  ASSERT_EQ(rig.openSheets().size(), 1);
  EXPECT_EQ(rig.topSheet()->title(), "Saved data could not be read");

  // Read back while the start's sheet is still open: told when it closes.
  StoredStateNotice readBack{StateLoadStatus::ok, {}, false, false};
  readBack.readBack = true;
  // The read-back news arrives while the start's sheet is still open. It must wait and open no
  // second sheet.
  state.storedState = readBack;
  rig.engine.setState(state);
  rig.flush();
  ASSERT_EQ(rig.openSheets().size(), 1);
  click(rig.topSheet()->findChild<MovaroButton*>("stored-state-got-it"));
  rig.flush();
  // Closing the start's sheet opens the read-back sheet in its place.
  ASSERT_EQ(rig.openSheets().size(), 1);
  EXPECT_EQ(rig.topSheet()->title(), "Saved data read back");
  click(rig.topSheet()->findChild<MovaroButton*>("stored-state-got-it"));
  rig.flush();
  rig.engine.setState(state);
  rig.flush();
  EXPECT_TRUE(rig.openSheets().isEmpty()) << "told once";
}

TEST(ShellSheetsTest, AnImportLinkWhileRunningOpensTheImportSheet) {
  ShellRig rig;
  rig.launch();
  rig.engine.emitEvent(ImportRequestEvent{QStringLiteral("https://sub.example/live")});
  rig.flush();
  ASSERT_EQ(rig.openSheets().size(), 1);
  auto* editor = rig.topSheet()->findChild<SubscriptionEditor*>();
  ASSERT_NE(editor, nullptr) << "the import sheet";
  EXPECT_EQ(editor->urlField()->toPlainText(), "https://sub.example/live");
}

TEST(ShellSheetsTest, AboutSheetShowsNameTaglineAndVersionsAndOpensTheDiagnosticLog) {
  struct Case {
    QString kernel;
    QString line;
  };
  // The core version is read out of the kernel string. An empty string shows "Unknown". startsWith
  // allows more text after the version.
  const Case cases[] = {{"sing-core 1.9.3 (go1.22.5, linux/amd64)", "Core version 1.9.3"},
                        {"", "Core version Unknown"}};
  for (const Case& c : cases) {
    ShellRig rig;
    AppInfo info;
    info.kernel = c.kernel;
    rig.engine.setAppInfo(info);
    rig.launch();
    rig.controller->setPage(MovaroPage::settings);
    rig.flush();
    auto* settings = qobject_cast<SettingsPage*>(rig.shell().page());
    ASSERT_NE(settings, nullptr);
    settings->aboutRow()->tap();
    rig.flush();
    MovaroSheet* about = rig.topSheet();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->title(), "About Movaro");
    auto* content = qobject_cast<AboutContent*>(about->content());
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->nameLine()->text(), "Movaro 沐岚");
    EXPECT_EQ(content->taglineLine()->text(), "A simple, friendly proxy client");
    // The streamed message is printed when the check fails, so the actual line can be seen.
    EXPECT_TRUE(content->kernelLine()->text().startsWith(c.line))
        << content->kernelLine()->text().toStdString();
    EXPECT_NE(content->findChild<MovaroLogo*>(), nullptr);

    // A long press on the version line opens the diagnostic log on top of About, making two open
    // sheets.
    content->versionLine()->longPress();
    rig.flush();
    ASSERT_EQ(rig.openSheets().size(), 2);
    MovaroSheet* diag = rig.topSheet();
    EXPECT_EQ(diag->title(), "Diagnostic log");
    EXPECT_NE(descriptionOf(
                  diag, "May contain server addresses and domains — review it before sending it to anyone."),
              nullptr);
    EXPECT_NE(qobject_cast<DiagnosticLogView*>(diag->content()), nullptr);
    // Opening the log asks the engine for its text once. Completing that request moves the view to
    // the loaded state.
    EXPECT_EQ(rig.engine.pendingDiagnosticTexts(), 1);
    rig.engine.completeDiagnosticText(QStringLiteral("12:00:01 连接已建立"));
    rig.flush();
    EXPECT_EQ(qobject_cast<DiagnosticLogView*>(diag->content())->load(), DiagnosticLogView::Load::loaded);
  }
}

// The version line's long press opens the diagnostic log while the button is still down. After
// the log and About close, by Escape or by their buttons, the first click on a sidebar entry
// changes the page. Every gesture goes through the window, as the window system delivers it.
TEST(ShellSheetsTest, TheFirstClickAfterTheDiagnosticLogClosesCounts) {
  // Both runs close the two sheets, one with Escape and one with their close buttons.
  for (const bool byButton : {false, true}) {
    SCOPED_TRACE(byButton ? "closed by their buttons" : "closed by Escape");
    ShellRig rig(engineStateOf(1, 2));
    rig.launch();
    QWidget* top = rig.app->window();
    QApplication::setActiveWindow(top);
    // Input goes through the window handle, so it takes the same path as events delivered by the
    // window system.
    QWindow* handle = top->windowHandle();
    ASSERT_NE(handle, nullptr);
    const auto at = [top](QWidget* w) { return w->mapTo(top, w->rect().center()); };
    rig.controller->setPage(MovaroPage::settings);
    rig.flush();
    auto* settings = qobject_cast<SettingsPage*>(rig.shell().page());
    ASSERT_NE(settings, nullptr);
    // The about row is scrolled into view in every scroll area around it, so a click at its centre
    // hits the row.
    for (QWidget* w = settings->aboutRow(); w; w = w->parentWidget()) {
      if (auto* scroll = qobject_cast<QScrollArea*>(w)) scroll->ensureWidgetVisible(settings->aboutRow());
    }
    rig.flush();
    QTest::mouseClick(handle, Qt::LeftButton, {}, at(settings->aboutRow()));
    rig.flush();
    MovaroSheet* about = rig.topSheet();
    ASSERT_NE(about, nullptr);
    AboutVersionLine* version = qobject_cast<AboutContent*>(about->content())->versionLine();
    QTest::mousePress(handle, Qt::LeftButton, {}, at(version));
    // The button is held 100 ms past kLongPressMs, so the long press fires while the button is
    // still down.
    rig.advance(std::chrono::milliseconds(AboutVersionLine::kLongPressMs + 100));
    ASSERT_EQ(rig.openSheets().size(), 2);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, at(version));
    rig.flush();
    for (int i = 0; i < 2; ++i) {
      // A QPointer is used because closing may delete the sheet. A deleted sheet or a closed one
      // both pass.
      QPointer<MovaroSheet> sheet = rig.topSheet();
      ASSERT_NE(sheet, nullptr);
      if (byButton) {
        QTest::mouseClick(handle, Qt::LeftButton, {}, at(sheet->closeButton()));
      } else {
        QTest::keyClick(handle, Qt::Key_Escape);
      }
      rig.flush();
      ASSERT_TRUE(!sheet || sheet->isClosed()) << i;
    }
    ASSERT_TRUE(rig.openSheets().isEmpty());
    // After 2.5 s, any closing work has run out, so the sidebar click that follows is judged on
    // its own.
    rig.advance(2500ms);
    QTest::mouseClick(handle, Qt::LeftButton, {}, at(rig.shell().sidebar()->navButton(MovaroPage::home)));
    rig.flush();
    EXPECT_NE(qobject_cast<HomePage*>(rig.shell().page()), nullptr) << "the first click was lost";
  }
}

// --- update prompt ---

int updateSheets(const ShellRig& rig) {
  // Counts only the open sheets whose content is an update sheet body.
  int n = 0;
  for (MovaroSheet* sheet : rig.openSheets()) n += qobject_cast<UpdateSheetBody*>(sheet->content()) ? 1 : 0;
  return n;
}

TEST(UpdatePromptTest, AReadyWindowShowsThePromptAtOnce) {
  ShellRig rig;
  rig.launch();
  rig.updates.setFields(prompted());
  rig.flush();
  EXPECT_EQ(updateSheets(rig), 1);
  EXPECT_TRUE(rig.shell().showingUpdate());
  // The updater is told once that the prompt was shown, and the retry is not running.
  EXPECT_EQ(rig.updates.calls().count("promptShown()"), 1);
  EXPECT_FALSE(rig.shell().updateRetryActive());
  // Another publication while it is open opens no second sheet.
  rig.updates.setFields(prompted());
  rig.flush();
  EXPECT_EQ(updateSheets(rig), 1);
  EXPECT_EQ(rig.updates.calls().count("promptShown()"), 1);
}

// The interface is built at the window's first show; an offer made before that is shown then.
TEST(UpdatePromptTest, AnOfferMadeBeforeTheInterfaceWasBuiltShowsOnceItIs) {
  ShellRig rig;
  // The offer comes before launch, so it must show once the interface has been built.
  rig.updates.setFields(prompted());
  rig.launch();
  rig.flush();
  EXPECT_EQ(updateSheets(rig), 1);
  EXPECT_TRUE(rig.shell().showingUpdate());
  EXPECT_EQ(rig.updates.calls().count("promptShown()"), 1);
}

TEST(UpdatePromptTest, APromptWaitsForAReadyWindowAndShowsWithinTwoSecondsAfter) {
  struct Case {
    const char* name;
    std::function<void(ShellRig&)> block;
    std::function<void(ShellRig&)> release;
  };
  // Each case pairs a step that makes the window not ready with a step that makes it ready again.
  const Case cases[] = {
      {"connecting then connected",
       [](ShellRig& r) { r.setState(withPhase(EngineState{}, DisplayPhase::connecting)); },
       [](ShellRig& r) { r.setState(withPhase(EngineState{}, DisplayPhase::connected)); }},
      {"connecting then failed",
       [](ShellRig& r) { r.setState(withPhase(EngineState{}, DisplayPhase::connecting)); },
       [](ShellRig& r) {
         r.setState(withPhase(EngineState{}, DisplayPhase::failed, QStringLiteral("连接失败")));
       }},
      {"hidden in the menu bar", [](ShellRig& r) { r.window.close(); },
       [](ShellRig& r) {
         r.window.show();
         r.window.focus();
       }},
      {"minimised", [](ShellRig& r) { r.window.minimize(); },
       [](ShellRig& r) {
         r.window.restore();
         r.window.focus();
       }},
      {"without focus", [](ShellRig& r) { r.window.setFocused(false); },
       [](ShellRig& r) { r.window.setFocused(true); }},
      {"under a sheet", [](ShellRig& r) { r.app->shell()->openAbout(); },
       [](ShellRig& r) { r.topSheet()->dismiss(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRig rig;
    rig.launch();
    c.block(rig);
    rig.flush();
    rig.updates.setFields(prompted());
    rig.flush();
    EXPECT_EQ(updateSheets(rig), 0);
    // While the window is not ready, the prompt waits and the retry runs. After 5 s it still
    // waits, and within 2 s of release it shows once and the retry stops.
    EXPECT_TRUE(rig.shell().updateRetryActive());
    rig.advance(5s);
    EXPECT_EQ(updateSheets(rig), 0) << "still waiting";
    c.release(rig);
    rig.flush();
    rig.advance(2s);
    EXPECT_EQ(updateSheets(rig), 1);
    EXPECT_EQ(rig.updates.calls().count("promptShown()"), 1);
    EXPECT_FALSE(rig.shell().updateRetryActive());
  }
}

TEST(UpdatePromptTest, AWithdrawnPromptStopsTheRetry) {
  ShellRig rig;
  rig.launch();
  rig.window.close();
  rig.updates.setFields(prompted());
  rig.flush();
  ASSERT_TRUE(rig.shell().updateRetryActive());
  // Empty fields withdraw the prompt. The retry must stop within 2 s, and a window that becomes
  // ready later shows nothing.
  rig.updates.setFields(UpdateState::Fields{});
  rig.advance(2s);
  EXPECT_FALSE(rig.shell().updateRetryActive());
  rig.window.show();
  rig.window.focus();
  rig.advance(10s);
  EXPECT_EQ(updateSheets(rig), 0);
  EXPECT_EQ(rig.updates.calls().count("promptShown()"), 0);
}

TEST(UpdatePromptTest, AFailingVisibilityQueryCountsAsVisible) {
  ShellRig rig;
  rig.launch();
  // When the visibility query fails, the window counts as visible, so the prompt shows at once.
  rig.window.failVisibility(true);
  rig.updates.setFields(prompted());
  rig.flush();
  EXPECT_EQ(updateSheets(rig), 1);
}

TEST(UpdatePromptTest, TwoStepsAwaitingTheVisibilityOpenOneSheet) {
  ShellRig rig;
  rig.launch();
  // Held queries stay pending, so the two publications leave two queries waiting. Answering them
  // must still open one sheet and report once.
  rig.window.holdVisibility(true);
  rig.updates.setFields(prompted());
  rig.updates.setFields(prompted());
  rig.flush();
  ASSERT_EQ(rig.window.pendingVisibilityQueries(), 2);
  rig.window.answerVisibility();
  rig.flush();
  EXPECT_EQ(updateSheets(rig), 1);
  EXPECT_EQ(rig.updates.calls().count("promptShown()"), 1);
}

TEST(UpdatePromptTest, TearDownWhileAStepWaitsStopsEverything) {
  ShellRig rig;
  rig.launch();
  rig.window.close();
  rig.updates.setFields(prompted());
  rig.flush();
  ASSERT_TRUE(rig.shell().updateRetryActive());
  rig.window.show();
  rig.window.focus();
  rig.window.holdVisibility(true);
  rig.advance(2s);
  ASSERT_EQ(rig.window.pendingVisibilityQueries(), 1);
  // The pending timers are counted while the shell exists. Destroying the app must cancel the
  // retry, and the query answered afterwards must show nothing.
  const int timersWithShell = rig.scheduler.pendingTimerCount();
  rig.app.reset();
  rig.flush();
  EXPECT_LT(rig.scheduler.pendingTimerCount(), timersWithShell) << "the retry ends with the shell";
  rig.window.answerVisibility();
  rig.flush();
  rig.advance(10s);
  EXPECT_EQ(rig.updates.calls().count("promptShown()"), 0);
}

TEST(UpdatePromptTest, ClosingTheUpdateSheetLetsALaterPromptShowAgain) {
  ShellRig rig;
  rig.launch();
  rig.updates.setFields(prompted());
  rig.flush();
  ASSERT_EQ(updateSheets(rig), 1);
  // Dismissing the sheet clears showingUpdate, so a later publication opens a new sheet.
  rig.topSheet()->dismiss();
  rig.flush();
  EXPECT_FALSE(rig.shell().showingUpdate());
  rig.updates.setFields(prompted());
  rig.flush();
  EXPECT_EQ(updateSheets(rig), 1);
}

// The offer opens while the user types at the window: Tab four times and Space, a quarter second
// apart, with the offer appearing before any one of them. None of those keys acts in it, a lone
// Space once it shows installs nothing either, and Update Now is reached by a deliberate Tab.
TEST(UpdatePromptTest, KeysMeantForTheWindowNeverInstallTheOffer) {
  // The typed run is four Tabs and a Space. Each case makes the offer appear before a different
  // key of the run.
  const QList<Qt::Key> typed{Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Space};
  for (qsizetype appears = 0; appears < typed.size(); ++appears) {
    SCOPED_TRACE("the offer appears before key " + std::to_string(appears + 1));
    ShellRig rig(withSelected(engineStateOf(1, 3), QStringLiteral("s0-1")));
    rig.launch();
    QApplication::setActiveWindow(rig.app->window());
    rig.shell().sidebar()->navButton(MovaroPage::home)->setFocus(Qt::TabFocusReason);
    for (qsizetype i = 0; i < typed.size(); ++i) {
      if (i == appears) {
        rig.updates.setFields(prompted());
        rig.flush();
        ASSERT_EQ(updateSheets(rig), 1);
        // The offer takes focus on the sheet itself, not on a button, so typing cannot land on
        // Update Now.
        EXPECT_EQ(QApplication::focusWidget(), rig.topSheet()) << "the keyboard starts on no button";
      }
      QTest::keyClick(QApplication::focusWidget(), typed[i]);
      // The keys come 250 ms apart, close enough to count as one run of typing.
      rig.advance(250ms);
    }
    EXPECT_EQ(rig.updates.calls().count("startUpdate()"), 0);
    ASSERT_EQ(updateSheets(rig), 1);
    MovaroSheet* sheet = rig.topSheet();
    EXPECT_EQ(QApplication::focusWidget(), sheet);

    // After a 3 s rest, a lone Space still installs nothing, because focus is on the sheet and not
    // on a button.
    rig.advance(3s);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    rig.flush();
    EXPECT_EQ(rig.updates.calls().count("startUpdate()"), 0) << "a lone Space once the offer shows";
    ASSERT_EQ(updateSheets(rig), 1);

    // A deliberate Tab moves to the first button, Update Now, which shows its ring. Space there
    // starts the update exactly once.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    rig.flush();
    auto* body = qobject_cast<UpdateSheetBody*>(sheet->content());
    ASSERT_NE(body, nullptr);
    ASSERT_FALSE(body->buttons().isEmpty());
    EXPECT_EQ(QApplication::focusWidget(), body->buttons().first());
    EXPECT_EQ(body->buttons().first()->text(), "Update Now");
    EXPECT_TRUE(focus_ring::shows(body->buttons().first()));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    rig.flush();
    EXPECT_EQ(rig.updates.calls().count("startUpdate()"), 1) << "a deliberate Tab and Space";
  }
}

// Every sheet that opens by itself (the offer, the one a check's answer opens from the about
// sheet, a link error, the saved-data notice, a link handed over by another program) starts with
// the keyboard on itself; the keys of a typing run that it interrupted do nothing in it, however
// long the run goes on; Escape still closes it; after a rest Tab reaches its first control.
TEST(ShellSheetsTest, ASheetThatOpensByItselfTakesNoKeyMeantForTheWindow) {
  struct Case {
    const char* name;
    EngineState state;
    std::function<void(ShellRig&)> open;
    // Whether a key acted in the sheet (it closed, typed or called something).
    std::function<bool(ShellRig&, MovaroSheet*)> acted;
  };
  // A sheet counts as closed when it is no longer the top sheet.
  const auto closed = [](ShellRig& rig, MovaroSheet* sheet) { return rig.topSheet() != sheet; };
  EngineState unread;
  unread.storedState = StoredStateNotice{StateLoadStatus::unreadable, QStringLiteral("/s/state.json.enc"), false, false};
  const QList<Case> cases = {
      {"the update offer", {}, [](ShellRig& rig) { rig.updates.setFields(prompted()); },
       [closed](ShellRig& rig, MovaroSheet* sheet) {
         // The offer acted if it closed or if any of its three actions reached the updater.
         return closed(rig, sheet) || rig.updates.calls().count("startUpdate()") + rig.updates.calls().count("ignore()") +
                                              rig.updates.calls().count("postpone()") >
                                          0;
       }},
      {"the answer of a check asked for in the about sheet", {},
       [](ShellRig& rig) {
         // A short click on the version line asks for a check, and the published prompt is that
         // check's answer, opened from the about sheet.
         MovaroSheet* about = rig.shell().openAbout();
         ASSERT_NE(about, nullptr);
         auto* line = about->findChild<AboutVersionLine*>();
         ASSERT_NE(line, nullptr);
         click(line);
         rig.updates.setFields(prompted());
       },
       [closed](ShellRig& rig, MovaroSheet* sheet) {
         return closed(rig, sheet) || rig.updates.calls().count("startUpdate()") > 0;
       }},
      {"a link error", {},
       [](ShellRig& rig) { rig.engine.emitEvent(ImportErrorEvent{QStringLiteral("无法识别这个链接。")}); }, closed},
      {"the saved-data notice", unread, [](ShellRig&) {}, closed},
      {"a link from another program", {},
       [](ShellRig& rig) { rig.engine.emitEvent(ImportRequestEvent{QStringLiteral("https://sub.example/new")}); },
       [closed](ShellRig& rig, MovaroSheet* sheet) {
         // For an import, acting means the sheet closed, the editor is gone, its URL changed, a
         // name was typed (the run includes the A key), or a subscription was added.
         auto* editor = sheet->findChild<SubscriptionEditor*>();
         return closed(rig, sheet) || !editor || editor->urlField()->toPlainText() != "https://sub.example/new" ||
                !editor->nameField()->text().isEmpty() || rig.engine.calls().join(u';').contains("addSubscription");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool escape : {false, true}) {
      ShellRig rig(c.state);
      rig.launch();
      QApplication::setActiveWindow(rig.app->window());
      rig.shell().sidebar()->navButton(MovaroPage::home)->setFocus(Qt::TabFocusReason);
      c.open(rig);
      rig.flush();
      MovaroSheet* sheet = rig.topSheet();
      ASSERT_NE(sheet, nullptr);
      EXPECT_EQ(QApplication::focusWidget(), sheet) << "the keyboard starts on the sheet itself";
      // The sheet drops keys from the moment it opens.
      EXPECT_TRUE(sheet->dropsKeys());
      // A run of typing that goes on well past the rest it would need had it stopped.
      const QList<Qt::Key> run{Qt::Key_Return, Qt::Key_Tab, Qt::Key_Space, Qt::Key_A, Qt::Key_Tab, Qt::Key_Return,
                               Qt::Key_Space,  Qt::Key_Tab, Qt::Key_Return, Qt::Key_Space};
      for (Qt::Key key : run) {
        QTest::keyClick(QApplication::focusWidget(), key);
        rig.advance(300ms);
      }
      EXPECT_FALSE(c.acted(rig, sheet)) << "a key of the run acted";
      ASSERT_EQ(rig.topSheet(), sheet);
      EXPECT_EQ(QApplication::focusWidget(), sheet);
      // Escape still closes the sheet while it drops other keys. That run ends here and skips the
      // rest of the checks.
      if (escape) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        rig.flush();
        EXPECT_NE(rig.topSheet(), sheet) << "Escape closes it while it drops other keys";
        continue;
      }
      // After kKeyRest with no keys, the sheet stops dropping keys. Tab then reaches its first
      // control, which shows a ring.
      rig.advance(MovaroSheet::kKeyRest);
      EXPECT_FALSE(sheet->dropsKeys());
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      rig.flush();
      EXPECT_EQ(QApplication::focusWidget(), sheet->firstFocus());
      EXPECT_NE(QApplication::focusWidget(), sheet);
      EXPECT_TRUE(focus_ring::shows(QApplication::focusWidget()));
    }
  }
}

// --- language, titles, theme ---

TEST(ShellLanguageTest, TheTitleChangesOnlyAwayFromTheStartUpTitle) {
  struct Case {
    AppLanguage start;
    QStringList titles;
  };
  // Starting in English or simplified Chinese sets no title, while traditional Chinese sets its
  // own title once at launch.
  const Case cases[] = {{AppLanguage::english, {}},
                        {AppLanguage::simplifiedChinese, {}},
                        {AppLanguage::traditionalChinese, {"setTitle(Movaro 沐嵐)"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(toName(c.start).toStdString());
    ShellRig rig(inLanguage({}, c.start));
    rig.launch();
    QStringList titles;
    for (const QString& call : rig.window.calls()) {
      if (call.startsWith("setTitle")) titles << call;
    }
    EXPECT_EQ(titles, c.titles);
  }

  ShellRig rig(inLanguage({}, AppLanguage::english));
  rig.launch();
  rig.window.clearCalls();
  rig.setState(inLanguage({}, AppLanguage::traditionalChinese));
  EXPECT_EQ(rig.window.title(), "Movaro 沐嵐");
  rig.setState(inLanguage({}, AppLanguage::english));
  EXPECT_EQ(rig.window.title(), "Movaro 沐岚");
  rig.setState(inLanguage({}, AppLanguage::simplifiedChinese));
  // English and simplified Chinese share one title, so the switch back from traditional Chinese
  // sets it once, and simplified Chinese adds no third call.
  EXPECT_EQ(rig.window.callCount("setTitle"), 2) << "the same name is not set again";
}

TEST(ShellLanguageTest, ALanguageChangeRendersTheTreeAgainAndPushesLabelsAndTexts) {
  ShellRig rig(inLanguage(engineStateOf(1, 2), AppLanguage::english));
  rig.launch();
  // Launch pushes the tray labels and the notification texts of the starting language to the
  // engine.
  ASSERT_TRUE(rig.engine.lastTrayLabels());
  EXPECT_EQ(*rig.engine.lastTrayLabels(), l10n::nativeLabelsFor(*catalogue("en"), true));
  EXPECT_EQ(*rig.engine.lastNotificationTexts(), l10n::notificationTextsFor(*catalogue("en")));
  rig.controller->setPage(MovaroPage::settings);
  rig.flush();
  rig.shell().openAbout();
  rig.flush();

  // The language changes while the settings page and the about sheet are open. Both must render
  // again in the new language.
  rig.setState(inLanguage(engineStateOf(1, 2), AppLanguage::traditionalChinese));
  // 300 ms lets the change and its theme update finish before texts and fonts are checked.
  rig.advance(300ms);
  const auto hant = catalogue("zh", "Hant");
  EXPECT_EQ(*rig.engine.lastTrayLabels(), l10n::nativeLabelsFor(*hant, true));
  EXPECT_EQ(*rig.engine.lastNotificationTexts(), l10n::notificationTextsFor(*hant));
  ShellSidebar* sidebar = rig.shell().sidebar();
  EXPECT_EQ(sidebar->navButton(MovaroPage::home)->label(), hant->navHome());
  EXPECT_EQ(sidebar->toolsLabel()->text(), hant->sidebarTools());
  EXPECT_EQ(rig.shell().titleBar()->titleText()->text(), "Movaro 沐嵐");
  EXPECT_EQ(qobject_cast<SettingsPage*>(rig.shell().page())->title()->text(), hant->navSettings());
  EXPECT_TRUE(textsIn(rig.shell().page()).contains(hant->settingsSubtitle()));
  // The open about sheet renders again too.
  auto* about = qobject_cast<AboutContent*>(rig.topSheet()->content());
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->taglineLine()->text(), hant->appTagline());
  // The fonts of traditional Chinese.
  const auto fallback = MovaroThemeScope::of(rig.app.get()).textTheme.bodyMedium.fontFamilyFallback;
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->first(), "PingFang TC");
}

TEST(ShellLanguageTest, TheSystemLanguageFollowsTheSystemsLocales) {
  ShellRig rig(inLanguage({}, AppLanguage::system));
  // With the system language chosen, the app takes its language from the locales the system
  // reports.
  rig.appearance.setLocales({l10n::AppLocale{"ja", {}, "JP"}});
  rig.launch();
  const auto ja = catalogue("ja");
  EXPECT_EQ(rig.app->language(), AppLanguage::japanese);
  EXPECT_EQ(rig.shell().sidebar()->navButton(MovaroPage::settings)->label(), ja->navSettings());
  // A change of the system locales while running switches the language, the labels and the tray
  // labels. The fonts follow after the transition time.
  rig.appearance.setLocales({l10n::AppLocale{"ko", {}, "KR"}});
  rig.flush();
  EXPECT_EQ(rig.app->language(), AppLanguage::korean);
  EXPECT_EQ(rig.shell().sidebar()->navButton(MovaroPage::settings)->label(), catalogue("ko")->navSettings());
  EXPECT_EQ(*rig.engine.lastTrayLabels(), l10n::nativeLabelsFor(*catalogue("ko"), true));
  rig.advance(300ms);
  EXPECT_TRUE(MovaroThemeScope::of(rig.app.get())
                  .textTheme.bodyMedium.fontFamilyFallback->contains("Noto Sans CJK KR"));
}

TEST(ShellThemeTest, ThemeModeAndTheSystemBrightnessChooseThePalette) {
  struct Case {
    Appearance mode;
    bool systemDark;
    bool dark;
  };
  // In system mode the palette follows the system's brightness. Light and dark modes ignore it.
  const Case cases[] = {{Appearance::system, false, false},
                        {Appearance::system, true, true},
                        {Appearance::light, true, false},
                        {Appearance::dark, false, true}};
  for (const Case& c : cases) {
    EngineState state;
    state.preferences.appearance = c.mode;
    ShellRig rig(state);
    rig.appearance.setDark(c.systemDark);
    rig.launch();
    rig.advance(300ms);
    EXPECT_EQ(MovaroColors::of(rig.app.get()), c.dark ? MovaroColors::dark() : MovaroColors::light());
  }
  // A change of the system's brightness animates over 200 ms.
  ShellRig rig;
  rig.launch();
  rig.appearance.setDark(true);
  rig.flush();
  // 100 ms into the 200 ms transition the colours are neither palette. By 250 ms they are the dark
  // palette.
  rig.advance(100ms);
  EXPECT_NE(MovaroColors::of(rig.app.get()), MovaroColors::dark());
  EXPECT_NE(MovaroColors::of(rig.app.get()), MovaroColors::light());
  rig.advance(150ms);
  EXPECT_EQ(MovaroColors::of(rig.app.get()), MovaroColors::dark());
}

// --- lifecycle ---

TEST(ShellLifecycleTest, FocusMinimiseAndCloseDriveTrafficSampling) {
  struct Case {
    const char* name;
    std::function<void(test::FakeWindowControl&)> act;
    AppLifecycleState state;
    QStringList calls;
  };
  // Losing focus only makes the app inactive. Minimising or closing to the menu bar also takes it
  // out of the foreground.
  const Case cases[] = {
      {"loses focus",
       [](auto& w) { w.setFocused(false); },
       AppLifecycleState::inactive,
       {"setAppActive(false)"}},
      {"minimised",
       [](auto& w) { w.minimize(); },
       AppLifecycleState::hidden,
       {"setAppActive(false)", "setForeground(false)"}},
      {"closed to the menu bar",
       [](auto& w) { w.close(); },
       AppLifecycleState::hidden,
       {"setAppActive(false)", "setForeground(false)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRig rig;
    rig.launch();
    EXPECT_EQ(rig.lifecycle.current(), AppLifecycleState::resumed);
    rig.engine.clearCalls();
    c.act(rig.window);
    rig.flush();
    EXPECT_EQ(rig.lifecycle.current(), c.state);
    EXPECT_EQ(rig.engine.calls(), c.calls);

    rig.engine.clearCalls();
    // Restoring, showing and focusing must end with active, then foreground. No background call
    // may appear while coming back.
    rig.window.restore();
    rig.window.show();
    rig.window.focus();
    rig.flush();
    EXPECT_EQ(rig.lifecycle.current(), AppLifecycleState::resumed);
    ASSERT_GE(rig.engine.calls().size(), 2);
    EXPECT_EQ(rig.engine.calls().mid(rig.engine.calls().size() - 2),
              (QStringList{"setAppActive(true)", "setForeground(true)"}));
    EXPECT_EQ(rig.engine.callCount("setForeground(false)"), 0);
    // The updater sees exactly one onForeground() call by the end of each case.
    EXPECT_EQ(rig.updates.calls().count("onForeground()"), 1);
  }
}

TEST(ShellLifecycleTest, StartUpTellsTheControllerWhetherTheAppIsActive) {
  struct Case {
    bool shown;
    QString call;
  };
  for (const Case& c : {Case{true, "setAppActive(true)"}, Case{false, "setAppActive(false)"}}) {
    ShellRig rig;
    // A launch with the window hidden reports the app as inactive at start.
    rig.launch({1040, 840}, c.shown);
    EXPECT_TRUE(rig.engine.calls().contains(c.call)) << rig.engine.calls().join(' ').toStdString();
  }
}

}  // namespace
}  // namespace movaro

namespace movaro {
namespace {

// The app is placed inside an ordinary host widget instead of launched as its own window.
TEST(MovaroAppHostTest, InAHostWindowTheSheetsGetThemeLocaleAndEnvironment) {
  ShellRig rig(inLanguage({}, AppLanguage::traditionalChinese));
  rig.appearance.setDark(true);
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  layout->setContentsMargins(0, 0, 0, 0);
  rig.app =
      std::make_unique<MovaroApp>(*rig.controller, rig.window, rig.lifecycle, rig.appearance, rig.scheduler);
  layout->addWidget(rig.app.get());
  host.resize(1040, 840);
  host.show();
  rig.flush();
  rig.advance(300ms);
  MovaroSheet* about = rig.shell().openAbout();
  ASSERT_NE(about, nullptr);
  // Sheets attach to the host widget, yet still get the app's locale, dark palette and
  // accessibility environment.
  EXPECT_EQ(about->parentWidget(), &host);
  EXPECT_EQ(about->title(), catalogue("zh", "Hant")->aboutTitle());
  EXPECT_EQ(MovaroColors::of(about->content()), MovaroColors::dark());
  EXPECT_EQ(&UiEnvironment::accessibilityOf(about->content()), &rig.appearance.accessibility());
  EXPECT_EQ(&UiEnvironment::accessibilityOf(rig.shell().page()), &rig.appearance.accessibility());
  about->dismiss();
  rig.flush();
  // The app is destroyed while host is still alive. Adding it to host's layout made it host's
  // child, so host's destructor would otherwise delete the widget that rig.app still owns.
  rig.app.reset();
}

}  // namespace
}  // namespace movaro
