/*
 * Tests the main menu that a MainMenu builds into a QMenuBar. Items are found by action strings
 * such as undo:, plus an optional tag, and submenus by a key that MainMenuLocalizer derives from
 * their contents. The localizer applies labels by those keys. The fixture wires the settings, quit
 * and about hooks to a list it can inspect, and supplies the current window through a pointer that
 * tests set and clear. Other tests check which items are enabled, and that edit and window items
 * act on the focused field or the supplied window, or do nothing without warnings.
 */
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "MainMenu.h"

namespace movaro::runner {
namespace {

// Titles in cases are UTF-8 literals, including the ellipsis and the untranslated defaults, so
// they are converted explicitly.
QString u8(const char* s) {
  return QString::fromUtf8(s);
}

class MainMenuTest : public ::testing::Test {
 protected:
  // Returns null after recording a failure that names the action.
  QAction* item(const char* action, std::optional<int> tag = std::nullopt) {
    QAction* a = menu.item(QString::fromLatin1(action), tag);
    EXPECT_NE(a, nullptr) << action;
    return a;
  }
  // The item of the bar, or of the Edit menu, that opens the submenu with this key.
  QMenu* submenu(const char* key) {
    // Breadth first over the bar and every nested submenu, returning the first menu whose derived
    // key matches. Menus with no key are searched through but never returned.
    QList<QAction*> pending = bar.actions();
    while (!pending.isEmpty()) {
      QAction* a = pending.takeFirst();
      if (QMenu* m = a->menu()) {
        if (MainMenuLocalizer::submenuKey(*m, menu) == QString::fromLatin1(key)) return m;
        pending += m->actions();
      }
    }
    return nullptr;
  }
  // Every title of the bar, depth first.
  QStringList titles() const {
    // Bar titles and item texts in depth-first order; two snapshots are equal only if every text
    // and their order match.
    QStringList out;
    std::function<void(const QList<QAction*>&)> walk = [&](const QList<QAction*>& actions) {
      for (QAction* a : actions) {
        out << a->text();
        if (a->menu()) walk(a->menu()->actions());
      }
    };
    walk(bar.actions());
    return out;
  }

  QMenuBar bar;
  QStringList hooks;
  // Hooks come in the order settings, quit, about and window getter. The getter reads window each
  // time an item fires, so tests can change it after construction.
  MainMenu menu{bar, {[this] { hooks << QStringLiteral("settings"); }, [this] { hooks << QStringLiteral("quit"); },
                      [this] { hooks << QStringLiteral("about"); }, [this] { return window; }}};
  QWidget* window = nullptr;
};

TEST_F(MainMenuTest, SubmenusAreKnownByTheirActionsAndServicesAndHelpByIdentity) {
  for (const char* key : {"edit", "find", "spellingAndGrammar", "substitutions", "transformations", "speech", "view",
                          "window", "services", "help"})
    EXPECT_NE(submenu(key), nullptr) << key;
  // Services and Help are matched by identity with the menus MainMenu exposes.
  EXPECT_EQ(submenu("services"), menu.servicesMenu());
  EXPECT_EQ(submenu("help"), menu.helpMenu());
  // The application menu has no key: none of its items names one.
  EXPECT_EQ(MainMenuLocalizer::submenuKey(*bar.actions().at(0)->menu(), menu), std::nullopt);
  // An empty menu that is not the Services menu has no key either.
  QMenu stray(QStringLiteral("服务"));
  // A stray menu with a Services-like title still gets no key, so a key never comes from a title
  // alone.
  EXPECT_EQ(MainMenuLocalizer::submenuKey(stray, menu), std::nullopt);
}

TEST_F(MainMenuTest, LabelsRetitleItemsByActionTagAndSubmenu) {
  const QStringList before = titles();
  // Empty labels change nothing.
  MainMenuLocalizer::apply({}, &menu);
  EXPECT_EQ(titles(), before);

  // menu.paste maps to an empty string, which leaves the default title; a key no item uses is
  // ignored.
  const Labels labels{
      {QStringLiteral("menu.edit"), QStringLiteral("Edit")},
      {QStringLiteral("menu.undo"), QStringLiteral("Undo")},
      {QStringLiteral("menu.copy"), QStringLiteral("Copy")},
      {QStringLiteral("menu.findEllipsis"), QStringLiteral("Find…")},
      {QStringLiteral("menu.findNext"), QStringLiteral("Find Next")},
      {QStringLiteral("menu.findPrevious"), QStringLiteral("Find Previous")},
      {QStringLiteral("menu.useSelectionForFind"), QStringLiteral("Use Selection for Find")},
      {QStringLiteral("menu.findAndReplace"), QStringLiteral("Find and Replace…")},
      {QStringLiteral("menu.spellingAndGrammar"), QStringLiteral("Spelling and Grammar")},
      {QStringLiteral("menu.showSpellingAndGrammar"), QStringLiteral("Show Spelling and Grammar")},
      {QStringLiteral("menu.about"), QStringLiteral("About Movaro")},
      {QStringLiteral("menu.quit"), QStringLiteral("Quit Movaro")},
      {QStringLiteral("menu.services"), QStringLiteral("Services")},
      {QStringLiteral("menu.help"), QStringLiteral("Help")},
      {QStringLiteral("menu.paste"), QString()},  // empty: the title stays
      {QStringLiteral("menu.unknownThing"), QStringLiteral("Nothing")},
  };
  MainMenuLocalizer::apply(labels, &menu);
  const QStringList once = titles();
  // A second apply gives the same titles, so apply can safely run again.
  MainMenuLocalizer::apply(labels, &menu);
  EXPECT_EQ(titles(), once);

  struct Case {
    const char* action;
    std::optional<int> tag;
    const char* title;
  };
  // Find items share one action and are told apart by tag, each tag taking the label listed beside
  // it. Cut and paste keep their defaults: cut has no label and paste has an empty one.
  const Case cases[] = {
      {"undo:", {}, "Undo"},
      {"copy:", {}, "Copy"},
      {"paste:", {}, "粘贴"},
      {"cut:", {}, "剪切"},
      {"performFindPanelAction:", 1, "Find…"},
      {"performFindPanelAction:", 2, "Find Next"},
      {"performFindPanelAction:", 3, "Find Previous"},
      {"performFindPanelAction:", 7, "Use Selection for Find"},
      {"performFindPanelAction:", 12, "Find and Replace…"},
      {"showGuessPanel:", {}, "Show Spelling and Grammar"},
      {"orderFrontStandardAboutPanel:", {}, "About Movaro"},
      {"terminate:", {}, "Quit Movaro"},
  };
  for (const auto& c : cases) EXPECT_EQ(item(c.action, c.tag)->text(), u8(c.title)) << c.action;

  EXPECT_EQ(submenu("edit")->title(), QStringLiteral("Edit"));
  // Both the menu's title and its action text in the parent change.
  EXPECT_EQ(submenu("edit")->menuAction()->text(), QStringLiteral("Edit"));
  EXPECT_EQ(submenu("spellingAndGrammar")->menuAction()->text(), QStringLiteral("Spelling and Grammar"));
  EXPECT_EQ(submenu("services")->title(), QStringLiteral("Services"));
  EXPECT_EQ(submenu("help")->title(), QStringLiteral("Help"));
  EXPECT_EQ(submenu("find")->title(), u8("查找"));  // no label for it
  // The application menu keeps its title.
  EXPECT_EQ(bar.actions().at(0)->text(), QStringLiteral("Movaro"));
}

TEST_F(MainMenuTest, AFindItemWithAnotherTagKeepsItsTitle) {
  QMenu* find = submenu("find");
  ASSERT_NE(find, nullptr);
  // A find item with a tag no label is mapped to.
  QAction* odd = find->addAction(QStringLiteral("Odd"));
  odd->setProperty(MainMenu::actionProperty, QStringLiteral("performFindPanelAction:"));
  odd->setProperty(MainMenu::tagProperty, 4);
  MainMenuLocalizer::apply({{QStringLiteral("menu.findEllipsis"), QStringLiteral("Find…")}}, &menu);
  EXPECT_EQ(odd->text(), QStringLiteral("Odd"));
  // apply with no menu must return without touching anything.
  MainMenuLocalizer::apply({{QStringLiteral("menu.findEllipsis"), QStringLiteral("Find…")}}, nullptr);
}

TEST_F(MainMenuTest, WhatQtCanDoIsEnabledAndTheRestIsNot) {
  for (const char* action : {"orderFrontStandardAboutPanel:", "openSettings:", "terminate:", "undo:", "redo:", "cut:",
                             "copy:", "paste:", "delete:", "selectAll:", "toggleFullScreen:", "performMiniaturize:",
                             "performZoom:", "arrangeInFront:"})
    EXPECT_TRUE(item(action)->isEnabled()) << action;
  for (const char* action : {"hide:", "hideOtherApplications:", "unhideAllApplications:", "pasteAsPlainText:",
                             "showGuessPanel:", "uppercaseWord:", "startSpeaking:", "centerSelectionInVisibleArea:"})
    EXPECT_FALSE(item(action)->isEnabled()) << action;
  // Every find item is disabled, whatever its tag.
  for (int tag : {1, 2, 3, 7, 12}) EXPECT_FALSE(item("performFindPanelAction:", tag)->isEnabled()) << tag;
}

TEST_F(MainMenuTest, SettingsQuitAndAboutReachTheirHooks) {
  item("openSettings:")->trigger();
  item("terminate:")->trigger();
  item("orderFrontStandardAboutPanel:")->trigger();
  // Each hook fires once, in trigger order.
  EXPECT_EQ(hooks, (QStringList{QStringLiteral("settings"), QStringLiteral("quit"), QStringLiteral("about")}));
}

TEST_F(MainMenuTest, EditItemsActOnTheFocusedField) {
  QMainWindow host;
  QLineEdit field(&host);
  host.setCentralWidget(&field);
  host.show();
  // The window must be active and the field focused, or the edit items have no target.
  QApplication::setActiveWindow(&host);
  field.setFocus();
  QApplication::processEvents();
  // Stops the test if the platform would not give focus, since the checks below depend on it.
  ASSERT_EQ(QApplication::focusWidget(), &field);

  field.setText(QStringLiteral("hello"));
  item("selectAll:")->trigger();
  EXPECT_EQ(field.selectedText(), QStringLiteral("hello"));
  item("copy:")->trigger();
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("hello"));
  // Delete removes the selection without touching the clipboard, so the two pastes below give the
  // word twice.
  item("delete:")->trigger();
  EXPECT_EQ(field.text(), QString());
  item("paste:")->trigger();
  item("paste:")->trigger();
  EXPECT_EQ(field.text(), QStringLiteral("hellohello"));
  // Undo takes back only the second paste.
  item("undo:")->trigger();
  EXPECT_EQ(field.text(), QStringLiteral("hello"));
  item("redo:")->trigger();
  EXPECT_EQ(field.text(), QStringLiteral("hellohello"));
  item("selectAll:")->trigger();
  item("cut:")->trigger();
  EXPECT_EQ(field.text(), QString());
}

// Static, because the message handler is a lambda without captures and cannot reach the test's
// locals.
QStringList& caughtMessages() {
  static QStringList messages;
  return messages;
}

TEST_F(MainMenuTest, EditItemsWithNothingEditableFocusedDoNothingQuietly) {
  QMainWindow host;
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  // A scroll area and a button both take focus, yet neither accepts editing.
  auto* scroll = new QScrollArea;
  scroll->setFocusPolicy(Qt::StrongFocus);
  auto* button = new QPushButton(QStringLiteral("kept"));
  button->setFocusPolicy(Qt::StrongFocus);
  layout->addWidget(scroll);
  layout->addWidget(button);
  host.setCentralWidget(column);
  host.show();
  QApplication::setActiveWindow(&host);
  QApplication::clipboard()->setText(QStringLiteral("clip"));

  for (QWidget* focus : std::initializer_list<QWidget*>{scroll, button}) {
    focus->setFocus();
    QApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), focus);
    caughtMessages().clear();
    // Any Qt message raised by the triggers is caught instead of printed; the previous handler is
    // restored before the check.
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) { caughtMessages() << text; });
    for (const char* action : {"undo:", "redo:", "cut:", "copy:", "paste:", "delete:", "selectAll:"}) item(action)->trigger();
    qInstallMessageHandler(previous);
    EXPECT_EQ(caughtMessages(), QStringList()) << caughtMessages().join(u'\n').toStdString();
  }
  // The button's text survives cut, delete and paste.
  EXPECT_EQ(button->text(), QStringLiteral("kept"));
}

TEST_F(MainMenuTest, WindowItemsActOnTheWindow) {
  QMainWindow host;
  host.show();
  // From here the getter hands the menu this window.
  window = &host;
  item("performZoom:")->trigger();
  EXPECT_TRUE(host.windowState() & Qt::WindowMaximized);
  item("performZoom:")->trigger();
  EXPECT_FALSE(host.windowState() & Qt::WindowMaximized);
  item("toggleFullScreen:")->trigger();
  EXPECT_TRUE(host.windowState() & Qt::WindowFullScreen);
  item("toggleFullScreen:")->trigger();
  EXPECT_FALSE(host.windowState() & Qt::WindowFullScreen);
  item("performMiniaturize:")->trigger();
  EXPECT_TRUE(host.windowState() & Qt::WindowMinimized);
  // Clearing the pointer makes the getter return null.
  window = nullptr;
  item("performMiniaturize:")->trigger();  // no window: nothing happens
}

}  // namespace
}  // namespace movaro::runner
