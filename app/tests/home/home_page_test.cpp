/*
 * Tests the home page against a fake engine that the ScreenHarness drives. Each test publishes an
 * EngineState, lets the harness settle, and then checks the texts, widgets, accessibility and tab
 * order that the page builds. The fixture puts one HomePage on a macOS layout profile into the
 * harness window and counts calls to the two callbacks it passes in: the rules callback and the
 * add-flow callback. The page rebuilds on the next event-loop turn after a state change, and
 * several tests use that gap on purpose. The form tests build a fresh harness for each platform,
 * and a parameterised suite saves screenshots when a directory is named.
 */
#include "pages/home_page.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFontMetricsF>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include "engine_state_builders.h"
#include "screen_harness.h"
#include "theme/movaro_colors.h"
#include "ui/movaro_button.h"
#include "ui/movaro_card.h"
#include "ui/movaro_row.h"
#include "ui/movaro_segment.h"
#include "ui/movaro_switch.h"
#include "ui/movaro_text.h"
#include "ui/node_group.h"
#include "ui/traffic_card.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test::engineStateOf;
using test::ScreenHarness;
using test::withLatency;
using test::withPhase;
using test::withSelected;

// Hosts one HomePage filling the harness window and counts how often the page asks to open the
// rules screen or the add flow.
class HomePageTest : public ::testing::Test {
 protected:
  // The width is used both for the layout profile and for the window width, so the page lays out
  // for the size it is shown at. The 1400 px height leaves room for the whole page without
  // scrolling.
  explicit HomePageTest(int width = 1040, AppLanguage language = AppLanguage::english)
      : h({}, language) {
    auto* layout = new QVBoxLayout(&h.window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The two lambdas capture this, so rulesOpened and addOpened count each callback the page
    // makes for the life of the fixture.
    page = new HomePage(*h.controller, LayoutProfile{MovaroPlatform::macos, double(width), 720},
                        [this] { ++rulesOpened; }, [this] { ++addOpened; });
    layout->addWidget(page);
    h.window.resize(width, 1400);
    h.window.show();
    // Settling here means the first rebuild of the empty page has already run before any test body
    // starts.
    h.settle();
  }
  // Sets the engine state and settles, so the page has rebuilt before the caller inspects it.
  void publish(const EngineState& state) {
    h.engine.setState(state);
    h.settle();
  }
  // Stamps connectedSince with the fake scheduler's current time, so the duration hint reads "0 s"
  // until a test advances the scheduler.
  EngineState connected(EngineState state) {
    state = withPhase(std::move(state), DisplayPhase::connected);
    state.connectedSince = h.scheduler.now();
    return state;
  }

  ScreenHarness h;
  HomePage* page;
  int rulesOpened = 0;
  int addOpened = 0;
};

// Table-driven: each row gives a phase and a latency for the selected node, plus the status text,
// hint, switch position and dot colour the page should show.
TEST_F(HomePageTest, HeaderForEachPhase) {
  const MovaroColors colors = MovaroColors::light();
  const struct {
    DisplayPhase phase;
    std::optional<int> latency;
    const char* status;
    const char* hint;
    bool on;
    QColor dot;
  } cases[] = {
      {DisplayPhase::disconnected, 120, "Not connected · Selected: Server 1", "Turn on the switch to connect", false,
       colors.textMuted},
      {DisplayPhase::connecting, 120, "Connecting · Server 1", "Please wait", true, colors.accent},
      {DisplayPhase::connected, 120, "Connected · Server 1 · 120 ms", "Connected for 0 s", true, colors.success},
      {DisplayPhase::connected, 0, "Connected · Server 1", "Connected for 0 s", true, colors.success},
      {DisplayPhase::connected, std::nullopt, "Connected · Server 1", "Connected for 0 s", true, colors.success},
      {DisplayPhase::failed, 120, "Connection failed · Server 1", "Try again or choose another server", false,
       colors.danger},
  };
  for (const auto& c : cases) {
    // One subscription with three nodes and s0-1 selected, which the status line names "Server 1".
    // A latency of 0 or no latency both drop the "· ms" part of the connected text.
    EngineState state = withLatency(withSelected(engineStateOf(1, 3), "s0-1"), "s0-1", c.latency);
    // Every phase gets the message "x". Only the failed phase shows it, so the card check below
    // depends on the phase alone.
    state = withPhase(state, c.phase, QStringLiteral("x"));
    if (c.phase == DisplayPhase::connected) state.connectedSince = h.scheduler.now();
    publish(state);
    EXPECT_EQ(page->statusLine()->text()->text(), QString::fromUtf8(c.status));
    EXPECT_EQ(page->hintLine()->text(), QString::fromUtf8(c.hint));
    EXPECT_EQ(page->connectionSwitch()->value(), c.on);
    // A failure card exists exactly when the phase is failed.
    EXPECT_EQ(page->failureCard() != nullptr, c.phase == DisplayPhase::failed);
    // A selected node is shown in every row, so the status line stays tappable in every phase.
    EXPECT_TRUE(page->statusLine()->isTappable());
  }
  EXPECT_EQ(page->title()->text(), "Connection");
}

// No state has been published yet, so the page shows its empty card and no traffic card.
TEST_F(HomePageTest, EmptyAndUnmatchedSelectionLeadToTheAddFlow) {
  EXPECT_NE(page->emptyCard(), nullptr);
  EXPECT_EQ(page->trafficCard(), nullptr);
  EXPECT_EQ(page->hintLine()->text(), "Add a subscription to connect");
  EXPECT_EQ(page->statusLine()->text()->text(), "Not connected");
  EXPECT_FALSE(page->statusLine()->isTappable());
  // With nothing to connect to, the switch opens the add flow and sends nothing to the engine.
  QTest::mouseClick(page->connectionSwitch(), Qt::LeftButton);
  EXPECT_EQ(addOpened, 1);
  EXPECT_EQ(h.engine.callCount("setConnection"), 0);
  QTest::mouseClick(page->emptyAddButton(), Qt::LeftButton);
  EXPECT_EQ(addOpened, 2);

  // The selected tag "gone" matches no node. Groups and traffic show, but the header treats the
  // page as having no current node and keeps sending the switch to the add flow.
  publish(withSelected(engineStateOf(1, 2), "gone"));
  EXPECT_EQ(page->emptyCard(), nullptr);
  EXPECT_NE(page->trafficCard(), nullptr);
  EXPECT_EQ(page->statusLine()->text()->text(), "Not connected");
  EXPECT_EQ(page->hintLine()->text(), "Add a subscription to connect");
  QTest::mouseClick(page->connectionSwitch(), Qt::LeftButton);
  EXPECT_EQ(addOpened, 3);
  EXPECT_EQ(h.engine.callCount("setConnection"), 0);

  // Without withSelected the builder still selects a node, so the switch now calls the engine: it
  // sends true while disconnected and false once connected.
  publish(engineStateOf(1, 2));
  QTest::mouseClick(page->connectionSwitch(), Qt::LeftButton);
  EXPECT_EQ(h.engine.calls().last(), "setConnection(true)");
  publish(connected(engineStateOf(1, 2)));
  QTest::mouseClick(page->connectionSwitch(), Qt::LeftButton);
  EXPECT_EQ(h.engine.calls().last(), "setConnection(false)");
}

// The first import as the page sees it: the subscription first arrives without nodes (its list is
// still being fetched), then with its nodes and the first one selected. The switch does what the
// status line says at the moment of the click, also when the controller has moved on and the
// page's rebuild is still a turn away.
TEST_F(HomePageTest, TheSwitchActsOnWhatTheStatusLineShowsAfterTheFirstImport) {
  // A subscription that is still updating and has no nodes yet, followed by the state after its
  // nodes arrived. The assertion confirms the builder selected a node.
  EngineState fetching = engineStateOf(1, 0);
  fetching.subscriptions.first().updating = true;
  const EngineState fetched = engineStateOf(1, 2);
  ASSERT_TRUE(fetched.selectedTag.has_value());

  publish(fetching);
  EXPECT_EQ(page->statusLine()->text()->text(), "Not connected");
  EXPECT_EQ(page->hintLine()->text(), "Add a subscription to connect");
  // click() goes through the switch's own click handling with no mouse position, and is enough to
  // trigger the page's reaction.
  page->connectionSwitch()->click();
  EXPECT_EQ(addOpened, 1) << "no node yet: the add flow, as without a current node";
  EXPECT_EQ(h.engine.callCount("setConnection"), 0);

  publish(fetched);
  EXPECT_EQ(page->statusLine()->text()->text(), "Not connected · Selected: Server 0");
  page->connectionSwitch()->click();
  EXPECT_EQ(addOpened, 1) << "a node is shown as selected: no add flow";
  EXPECT_EQ(h.engine.calls().last(), "setConnection(true)");

  // The controller loses the node and the click comes before the page's next turn: the status
  // line still shows the node, so the switch connects and the engine decides.
  h.engine.clearCalls();
  // setState without settle updates the controller at once but leaves the page's rebuild queued,
  // so the old status text is still on screen.
  h.engine.setState(fetching);
  EXPECT_EQ(page->statusLine()->text()->text(), "Not connected · Selected: Server 0");
  page->connectionSwitch()->click();
  EXPECT_EQ(addOpened, 1);
  // Exactly one engine call, and no add flow: the click followed what the status line showed.
  EXPECT_EQ(h.engine.calls(), QStringList{QStringLiteral("setConnection(true)")});
  h.settle();
  EXPECT_EQ(page->statusLine()->text()->text(), "Not connected");

  // The nodes arrive and the click comes before the page's next turn: the controller has the node,
  // so the switch connects rather than offering the add flow behind a page about to show it.
  h.engine.clearCalls();
  // The reverse gap: the controller now has a node while the page still shows "Not connected". The
  // switch connects rather than opening the add flow.
  h.engine.setState(fetched);
  EXPECT_EQ(page->statusLine()->text()->text(), "Not connected");
  page->connectionSwitch()->click();
  EXPECT_EQ(addOpened, 1);
  EXPECT_EQ(h.engine.calls(), QStringList{QStringLiteral("setConnection(true)")});
  h.settle();
  EXPECT_EQ(page->statusLine()->text()->text(), "Not connected · Selected: Server 0");
}

// Under a minute the text shows only seconds. Under an hour it shows minutes and zero-padded
// seconds. From one hour on it shows hours and minutes and drops the seconds, so 3725 s (1 h 2 min
// 5 s) reads "1 h 2 min".
TEST_F(HomePageTest, Durations) {
  const std::pair<std::chrono::microseconds, const char*> cases[] = {
      {0s, "0 s"}, {59s, "59 s"}, {61s, "1 min 01 s"}, {3725s, "1 h 2 min"}, {3599s, "59 min 59 s"}};
  for (auto [d, text] : cases) EXPECT_EQ(HomePage::durationText(page, d), QString::fromLatin1(text));
}

// Advancing the scheduler by 61 s and then publishing a traffic sample updates the hint to "1 min
// 01 s" without a rebuild.
TEST_F(HomePageTest, TheHintFollowsTrafficAndNothingElseDoes) {
  publish(connected(engineStateOf(1, 2)));
  const int rebuilds = page->rebuildCount();
  h.scheduler.advance(61s);
  h.engine.publishTraffic(TrafficSeries{}.append(TrafficSample{.up = 1, .down = 2}));
  EXPECT_EQ(page->hintLine()->text(), "Connected for 1 min 01 s");
  // Runs any queued event so that a rebuild scheduled by the traffic update would show up in the
  // count.
  QCoreApplication::processEvents();
  EXPECT_EQ(page->rebuildCount(), rebuilds);
}

// Twenty-five state changes with node counts cycling through 1, 2 and 3 cause no rebuild until the
// next event-loop turn, and then only one.
TEST_F(HomePageTest, ManyNotificationsMakeOneRebuildOnTheNextTurn) {
  const int before = page->rebuildCount();
  for (int i = 0; i < 25; ++i) h.engine.setState(engineStateOf(1, i % 3 + 1));
  EXPECT_EQ(page->rebuildCount(), before);
  QCoreApplication::processEvents();
  EXPECT_EQ(page->rebuildCount(), before + 1);
}

// The rules link shows the current rule source. It exists only while the routing mode is rule, and
// mode segment index 1 stands for global.
TEST_F(HomePageTest, RulesLinkAndModeSegment) {
  EngineState state = engineStateOf(1, 1);
  publish(state);
  ASSERT_NE(page->rulesLink(), nullptr);
  EXPECT_EQ(page->rulesLink()->title(), "Rule source");
  EXPECT_EQ(page->rulesLink()->value(), "Default");
  QTest::mouseClick(page->rulesLink(), Qt::LeftButton);
  EXPECT_EQ(rulesOpened, 1);
  state.preferences.ruleSource = UserRuleSource::custom;
  publish(state);
  EXPECT_EQ(page->rulesLink()->value(), "Custom rules");
  state.preferences.routingMode = RoutingMode::global;
  publish(state);
  EXPECT_EQ(page->rulesLink(), nullptr);
  EXPECT_EQ(page->modeSegment()->selectedIndex(), 1);
  EXPECT_EQ(page->methodSegment(), nullptr) << "no connection method on macOS";
  // Cell 0 of the mode segment asks the engine for rule mode. The page shows that mode only once
  // the state is republished with it.
  QTest::mouseClick(page->modeSegment()->cell(0), Qt::LeftButton);
  EXPECT_EQ(h.engine.calls().last(), "setRoutingMode(rule)");
  state.preferences.routingMode = RoutingMode::rule;
  publish(state);
  EXPECT_NE(page->rulesLink(), nullptr);
}

// The engine's failure message is matched and shown in English. An empty message falls back to a
// generic text, and the switch reads off while failed.
TEST_F(HomePageTest, FailureCardTranslatesAndActs) {
  publish(withPhase(engineStateOf(1, 2), DisplayPhase::failed, QStringLiteral("先添加订阅并选择一条线路")));
  ASSERT_NE(page->failureCard(), nullptr);
  EXPECT_EQ(page->failureText()->text(), "Add a subscription and choose a server first");
  QTest::mouseClick(page->reconnectButton(), Qt::LeftButton);
  EXPECT_EQ(h.engine.calls().last(), "setConnection(true)");
  publish(withPhase(engineStateOf(1, 2), DisplayPhase::failed));
  EXPECT_EQ(page->failureText()->text(), "The current server can’t connect right now");
  EXPECT_FALSE(page->connectionSwitch()->value());
  // Each press is followed by a settle, and after two presses the group is still expanded. So
  // "switch server" opens the current group without toggling it shut, and the status line below
  // behaves the same way.
  for (int i = 0; i < 2; ++i) {
    QTest::mouseClick(page->switchServerButton(), Qt::LeftButton);
    h.settle();
  }
  EXPECT_TRUE(h.controller->expandedGroups().contains("s0"));
  for (int i = 0; i < 2; ++i) {
    QTest::mouseClick(page->statusLine(), Qt::LeftButton);
    h.settle();
  }
  EXPECT_TRUE(h.controller->expandedGroups().contains("s0"));
}

// NodeGroup widgets are matched to subscriptions by id. After swapping s0 and s2 and removing s1,
// the same two widgets come back in the engine's new order.
TEST_F(HomePageTest, GroupsKeepTheirIdentityByIdAndFollowTheEnginesOrder) {
  publish(engineStateOf(3, 2));
  NodeGroup* first = page->group("s0");
  NodeGroup* last = page->group("s2");
  EngineState reordered = engineStateOf(3, 2);
  std::swap(reordered.subscriptions[0], reordered.subscriptions[2]);
  reordered.subscriptions.removeAt(1);
  publish(reordered);
  EXPECT_EQ(page->groups(), (QList<NodeGroup*>{last, first}));
  EXPECT_EQ(page->group("s1"), nullptr);
  // An empty state removes every group and the traffic card.
  publish({});
  EXPECT_TRUE(page->groups().isEmpty());
  EXPECT_EQ(page->trafficCard(), nullptr);
}

TEST_F(HomePageTest, AccessibilityOfSwitchAndStatusLine) {
  publish(withSelected(engineStateOf(1, 2), "s0-1"));
  // The switch is exposed as a checkable control with its own accessible name.
  QAccessibleInterface* sw = QAccessible::queryAccessibleInterface(page->connectionSwitch());
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->text(QAccessible::Name), "Proxy connection");
  EXPECT_TRUE(sw->state().checkable);
  QAccessibleInterface* status = QAccessible::queryAccessibleInterface(page->statusLine());
  ASSERT_NE(status, nullptr);
  // The status line's accessibility role follows its tappability. With a matching node it is a
  // Button whose name joins the status, the server and the action. The same interface reports
  // StaticText after a republish with an unmatched selection.
  EXPECT_EQ(status->role(), QAccessible::Button);
  EXPECT_EQ(status->text(QAccessible::Name), "Not connected, Server 1. Show current server");
  publish(withSelected(engineStateOf(1, 2), "gone"));
  EXPECT_EQ(status->role(), QAccessible::StaticText);
  EXPECT_EQ(status->text(QAccessible::Name), "Not connected");
}

// Manual selection with s0 expanded. Twelve Tab presses record where focus goes, to check that the
// node list is a single tab stop and that the group header is one.
TEST_F(HomePageTest, KeyboardPathThroughThePage) {
  EngineState state = withSelected(engineStateOf(1, 3), "s0-0");
  state.automaticSelection = false;
  publish(state);
  h.controller->toggleGroup("s0");
  h.settle();
  page->connectionSwitch()->setFocus();
  QList<QWidget*> path;
  // Each step records the focused widget before pressing Tab, so the list starts with the switch.
  for (int i = 0; i < 12; ++i) {
    path.append(QApplication::focusWidget());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  NodeList* list = page->group("s0")->list();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(path.count(list), 1) << "the node list is one tab stop";
  EXPECT_TRUE(path.contains(page->group("s0")->header()));
  while (QApplication::focusWidget() != list) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  // Arrow keys move inside the list without leaving it, and Space selects the row reached, which
  // the engine sees as selectNode.
  QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Space);
  EXPECT_EQ(h.engine.calls().last(), "selectNode(s0-1)");
}

// Runs three rounds: the empty page, then a page with one subscription, then the same page after a
// switch to German and an explicit rebuild.
TEST_F(HomePageTest, TabFollowsThePageFromTopToBottom) {
  // Empty, then with a subscription, then after a language change makes the segment again.
  const auto tabPath = [&](QWidget* from, int steps) {
    from->setFocus(Qt::TabFocusReason);
    QList<QWidget*> path;
    for (int i = 0; i < steps; ++i) {
      path.append(QApplication::focusWidget());
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    return path;
  };
  // Checks that the expected widgets appear in the path in the given order, with other widgets
  // allowed between them. The ASSERT inside the lambda returns only from the lambda.
  const auto expectInOrder = [](const QList<QWidget*>& path, const QList<QWidget*>& expected) {
    qsizetype at = -1;
    for (QWidget* w : expected) {
      const qsizetype next = path.indexOf(w);
      ASSERT_GE(next, 0) << "missing " << w->metaObject()->className();
      EXPECT_GT(next, at) << w->metaObject()->className();
      at = next;
    }
  };
  // Keyboard focus and Tab navigation need the window to be the active one.
  QApplication::setActiveWindow(&h.window);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) publish(withSelected(engineStateOf(1, 2), "s0-0"));
    if (round == 2) {
      h.setLanguage(AppLanguage::german);
      // The language change does not rebuild the page by itself here, so the test calls rebuild
      // before settling.
      page->rebuild();
      h.settle();
    }
    auto* segment = page->modeSegment();
    ASSERT_NE(segment, nullptr);
    // On the empty page the tab path ends at the empty card's add button. Once a subscription
    // exists it ends at the s0 group header.
    QWidget* last = round == 0 ? static_cast<QWidget*>(page->emptyAddButton()) : page->group("s0")->header();
    const QList<QWidget*> path = tabPath(page->connectionSwitch(), 8);
    expectInOrder(path, {page->connectionSwitch(), segment->cell(0), segment->cell(1), page->rulesLink(), last});
  }
}

// After a language change and a rebuild, the title and hint come back in the new language.
TEST_F(HomePageTest, ALanguageChangeRendersTheTextsAgain) {
  publish(engineStateOf(1, 2));
  h.setLanguage(AppLanguage::simplifiedChinese);
  page->rebuild();
  EXPECT_EQ(page->title()->text(), "连接");
  EXPECT_EQ(page->hintLine()->text(), "打开开关即可连接");
}

// Each case is a platform and window size. It says whether the page uses its desktop form (title
// "Connection", latency in the status line, groups without cards), places the mode card beside the
// groups, and offers a connection-method segment.
TEST(HomePageFormsTest, OtherPlatformsAndWindows) {
  struct Case {
    MovaroPlatform platform;
    int width, height;
    bool desktop, sideBySide, method;
  };
  const Case cases[] = {{MovaroPlatform::ios, 390, 800, false, false, false},
                        {MovaroPlatform::android, 1000, 700, false, true, false},
                        {MovaroPlatform::android, 700, 1000, false, false, false},
                        {MovaroPlatform::windows, 1040, 720, true, false, true}};
  // Each case gets its own harness so no state or window carries over. The 2000 px height keeps
  // the whole page visible.
  for (const auto& c : cases) {
    ScreenHarness h;
    auto* layout = new QVBoxLayout(&h.window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new HomePage(*h.controller, LayoutProfile{c.platform, double(c.width), double(c.height)}, {}, {});
    layout->addWidget(page);
    h.window.resize(c.width, 2000);
    h.window.show();
    // Two subscriptions with two nodes each, connected on s0-0 with 90 ms, which only the desktop
    // form shows in the status line.
    EngineState state = withLatency(withPhase(engineStateOf(2, 2), DisplayPhase::connected), "s0-0", 90);
    state.connectedSince = h.scheduler.now();
    h.engine.setState(state);
    h.settle();
    const std::string name = toName(c.platform).toStdString() + " " + std::to_string(c.width);
    EXPECT_EQ(page->title()->text(), c.desktop ? QStringLiteral("Connection") : QStringLiteral("Movaro  沐岚")) << name;
    EXPECT_EQ(page->statusLine()->text()->text(),
              c.desktop ? QStringLiteral("Connected · Server 0 · 90 ms") : QStringLiteral("Connected · Server 0"))
        << name;
    EXPECT_EQ(page->group("s0")->findChildren<MovaroCard*>().isEmpty(), c.desktop) << name;
    EXPECT_EQ(page->methodSegment() != nullptr, c.method) << name;
    QWidget* modeCard = page->modeSegment()->parentWidget();
    while (modeCard && !qobject_cast<MovaroCard*>(modeCard)) modeCard = modeCard->parentWidget();
    ASSERT_NE(modeCard, nullptr);
    QWidget* firstGroup = page->group("s0");
    const QPoint modeAt = modeCard->mapTo(page, QPoint(0, 0));
    const QPoint groupAt = firstGroup->mapTo(page, QPoint(0, 0));
    // Side by side means the first group starts to the right of the mode card's last pixel column.
    EXPECT_EQ(groupAt.x() > modeAt.x() + modeCard->width() - 1, c.sideBySide) << name;
    if (c.sideBySide) {
      // The mode card's width is 0.38 of the window width, clamped to 280–340. At 1000 px that
      // gives 380, which clamps to 340.
      EXPECT_EQ(modeCard->width(), 340) << "clamp(0.38 × 1000, 280, 340)";
    }
  }
}

// The same fixture at a 360 px window width.
class NarrowHomePageTest : public HomePageTest {
 protected:
  NarrowHomePageTest() : HomePageTest(360) {}
};

// Fills one group with very long names and a three-line failure message. Every visible widget must
// end inside the page, and the long subscription name must be elided.
TEST_F(NarrowHomePageTest, LongTextsStayInsideA360PxPage) {
  EngineState state = engineStateOf(1, 3);
  state.subscriptions[0].name = QString(300, QLatin1Char('W'));
  state.subscriptions[0].nodes[0].name = QStringLiteral("香港 IPLC 专线 01 🚀🚀🚀 超长的线路名称超长的线路名称超长的线路名称");
  state.subscriptions[0].nodes[1].name = QStringLiteral("🇯🇵 東京 😀") + QString(120, QChar(0x6771));
  state = withPhase(withSelected(state, "s0-0"), DisplayPhase::failed,
                    QStringLiteral("第一行\n第二行很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长\n第三行"));
  publish(state);
  h.controller->toggleGroup("s0");
  h.settle();
  for (QWidget* w : page->findChildren<QWidget*>()) {
    // Widgets hidden within the page take no space, so they are left out of the bounds check.
    if (!w->isVisibleTo(page)) continue;
    const QRect r(w->mapTo(page, QPoint(0, 0)), w->size());
    EXPECT_LE(r.right(), page->width()) << w->metaObject()->className();
  }
  auto* header = page->group("s0")->header();
  EXPECT_TRUE(header->name()->isElided());
  EXPECT_LE(page->width(), 360);
  // The elided name may be no taller than its height-for-width, so it does not reserve extra
  // lines.
  EXPECT_LE(header->name()->height(), header->name()->heightForWidth(header->name()->width()));
}

// The narrow 360 px fixture with German texts, whose longer status prefix makes wrapping easier to
// reach.
class GermanNarrowHomePageTest : public HomePageTest {
 protected:
  GermanNarrowHomePageTest() : HomePageTest(360, AppLanguage::german) {}
};

// The status line wraps while a server is only selected and fits one line once connected: the
// line shrinks at once, and the hint under it moves up with it.
TEST_F(GermanNarrowHomePageTest, TheStatusLineShrinksAtOnceWhenItsTextDoes) {
  HomeStatusLine* status = page->statusLine();
  // A server name that wraps after "Nicht verbunden · Ausgewählt: " and fits after "Verbunden · ".
  EngineState state;
  QString name = QStringLiteral("香港 01");
  // Lengthens the server name by " x" up to 40 times, stopping once the status text needs more
  // height at its real width than at 10000 px, which means it wraps.
  for (int i = 0; i < 40; ++i) {
    state = engineStateOf(1, 3);
    state.subscriptions[0].nodes[0].name = name;
    state = withSelected(state, "s0-0");
    publish(state);
    if (status->text()->heightForWidth(status->text()->width()) > status->text()->heightForWidth(10000)) break;
    name += QStringLiteral(" x");
  }
  // The status line's height matches its height-for-width while the text wraps, so the two-line
  // height measured next is the real one.
  ASSERT_EQ(status->height(), status->heightForWidth(status->width())) << "two lines";
  const QString connectedText = QStringLiteral("Verbunden · ") + name;
  // The connected text "Verbunden · " plus the same name must fit on one line at the text's
  // current width.
  ASSERT_LE(QFontMetricsF(status->text()->resolvedFont()).horizontalAdvance(connectedText), status->text()->width());
  const int twoLines = status->height();

  publish(connected(state));
  ASSERT_EQ(status->text()->text(), connectedText);
  EXPECT_EQ(status->height(), status->heightForWidth(status->width()));
  EXPECT_LT(status->height(), twoLines);
  EXPECT_EQ(status->text()->height(), status->text()->heightForWidth(status->text()->width()));
  // geometry().bottom() is the last pixel row of the status line, so +1 is the row just below it,
  // and the hint starts 4 px further down.
  EXPECT_EQ(page->hintLine()->y(), status->geometry().bottom() + 1 + 4) << "the hint right under the status";
}

// Screens for a person to look at: ./dev screenshots DIR.
struct Shot {
  // Base of the screenshot file name, with dashes. The test-name generator below turns them into
  // underscores.
  const char* name;
  int width;
  bool dark;
  AppLanguage language;
  // Text scale handed to the harness's accessibility settings.
  double scale;
};

// One instance per Shot. The instances are listed at the end of the file.
class HomeScreenshotTest : public ::testing::TestWithParam<Shot> {};

// Always grabs the window and checks that the picture is not null. A file is written only when
// MOVARO_SCREENSHOT_DIR is set.
void save(QWidget& window, const QString& name) {
  const QString dir = qEnvironmentVariable("MOVARO_SCREENSHOT_DIR");
  // Lets queued rebuilds and paints run, so the grab shows the latest state.
  QCoreApplication::processEvents();
  const QPixmap picture = window.grab();
  EXPECT_FALSE(picture.isNull());
  if (dir.isEmpty()) return;
  // mkpath creates the directory and any missing parents.
  QDir().mkpath(dir);
  EXPECT_TRUE(picture.save(QDir(dir).filePath(name + ".png")));
}

TEST_P(HomeScreenshotTest, States) {
  const Shot& shot = GetParam();
  // The harness gets the shot's language and its dark flag.
  ScreenHarness h({}, shot.language, shot.dark);
  h.accessibility.setTextScale(shot.scale);
  auto* layout = new QVBoxLayout(&h.window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* padded = new QWidget;
  auto* pad = new QVBoxLayout(padded);
  // Pads the page by 16 px at the sides below 500 px width and by 28 px otherwise, with 24 px
  // above and below.
  pad->setContentsMargins(shot.width < 500 ? 16 : 28, 24, shot.width < 500 ? 16 : 28, 24);
  auto* page = new HomePage(*h.controller, LayoutProfile{MovaroPlatform::macos, double(shot.width), 900}, {}, {});
  pad->addWidget(page);
  // A resizable scroll area with both scroll bars off. The window is grown to the page's height
  // below, so the whole page fits in the picture.
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(padded);
  // Both the viewport and the padding widget leave their backgrounds unfilled.
  scroll->viewport()->setAutoFillBackground(false);
  padded->setAutoFillBackground(false);
  layout->addWidget(scroll);
  h.window.resize(shot.width, 900);
  h.window.show();
  // Settles, grows the window to at least the padded page's minimum height, and saves the picture.
  // The resize runs twice so that a height that changes at the new size is picked up.
  auto snap = [&](const char* state) {
    h.settle();
    // The whole page, as far as the shell would let it scroll.
    for (int i = 0; i < 2; ++i) {
      h.window.resize(shot.width, std::max(900, padded->minimumSizeHint().height()));
      h.settle();
    }
    save(h.window, QStringLiteral("home-%1-%2").arg(QString::fromLatin1(state), QString::fromLatin1(shot.name)));
  };

  snap("empty");
  // Two subscriptions of six nodes, with s0-1 selected at 86 ms, s0-2 at 240 ms and s0-3 at 0.
  EngineState base = withLatency(withLatency(withSelected(engineStateOf(2, 6), "s0-1"), "s0-1", 86), "s0-2", 240);
  base.subscriptions[0].name = QStringLiteral("Cloud Hub");
  base.subscriptions[1].name = QStringLiteral("Backup Lines");
  base = withLatency(base, "s0-3", 0);
  h.engine.setState(base);
  snap("disconnected");
  h.engine.setState(withPhase(base, DisplayPhase::connecting));
  snap("connecting");
  EngineState live = withPhase(base, DisplayPhase::connected);
  // Puts the connection start 3725 s back, so the hint shows a duration of an hour or more.
  live.connectedSince = h.scheduler.now() - 3725s;
  h.engine.setState(live);
  TrafficSeries series;
  // Thirty-one samples whose up and down values cycle with period 4 and 11, giving the traffic
  // card an uneven curve.
  for (int i = 0; i < 31; ++i) {
    series = series.append(TrafficSample{.up = 20000 + 9000 * (i % 4), .down = 400000 + 90000 * ((i * 7) % 11)});
  }
  h.engine.publishTraffic(series);
  snap("connected");
  // Expands s0 for the "expanded" shot, then collapses it again before the failed shot.
  h.controller->toggleGroup("s0");
  snap("expanded");
  h.controller->toggleGroup("s0");
  h.engine.setState(withPhase(base, DisplayPhase::failed, QStringLiteral("先添加订阅并选择一条线路")));
  snap("failed");
}

INSTANTIATE_TEST_SUITE_P(
    Screens, HomeScreenshotTest,
    ::testing::Values(Shot{"wide-light-en", 1040, false, AppLanguage::english, 1.0},
                      Shot{"wide-dark-en", 1040, true, AppLanguage::english, 1.0},
                      Shot{"wide-light-zh", 1040, false, AppLanguage::simplifiedChinese, 1.0},
                      Shot{"narrow-light-en", 360, false, AppLanguage::english, 1.0},
                      Shot{"scale150-light-en", 1040, false, AppLanguage::english, 1.5}),
    [](const auto& info) {
      // gtest parameter names may contain only letters, digits and underscores, so each dash
      // becomes an underscore.
      std::string name = info.param.name;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

}  // namespace
}  // namespace movaro
