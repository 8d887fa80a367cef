/*
 * Tests NodeGroup, the header for one subscription with a server list that can open and close,
 * against the harness's fake engine and controller. The fixture creates one NodeGroup per
 * controller subscription on the first publish and rebuilds the existing groups by hand on later
 * publishes and on expand. The tests cover header summaries and latency colours, row subtitles and
 * check marks, flags, row stacking at large text, accessibility, the engine calls made by clicks
 * and keys, row-level change tracking, the open and close animation, and focus handoff when a
 * control goes busy.
 */
#include "ui/node_group.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <QTimeZone>
#include <QVBoxLayout>

#include "core/selection/flag_assets.h"
#include "engine_state_builders.h"
#include "focus_ring_check.h"
#include "screen_harness.h"
#include "theme/movaro_colors.h"
#include "ui/focus_ring.h"
#include "ui/movaro_text.h"

namespace movaro {
namespace {

using test::engineStateOf;
using test::ScreenHarness;
using test::withLatency;
using test::withPhase;
using test::withSelected;

class NodeGroupTest : public ::testing::Test {
 protected:
  // The window starts with an empty vertical layout, which publish fills with groups.
  NodeGroupTest() {
    auto* layout = new QVBoxLayout(&h.window);
    layout->setContentsMargins(0, 0, 0, 0);
    h.window.resize(520, 900);
    h.window.show();
  }

  // Two subscriptions of three nodes; s0-1 selected unless told otherwise.
  void publish(EngineState state) {
    h.engine.setState(state);
    // The groups here are not driven by a page, so each publish rebuilds them explicitly.
    for (auto* g : groups) g->rebuild();
    // Groups are created only on the first publish, from the controller's subscriptions at that
    // moment. A later state with more subscriptions adds no groups.
    if (groups.isEmpty()) {
      for (const auto& sub : h.controller->subscriptions()) {
        auto* group = new NodeGroup(sub, *h.controller, LayoutProfile{MovaroPlatform::macos, 1040, 720}, true);
        h.window.layout()->addWidget(group);
        groups.append(group);
      }
    }
    h.settle();
  }
  EngineState base() { return withSelected(engineStateOf(2, 3), QStringLiteral("s0-1")); }
  QString summary(int i) const { return groups[i]->header()->summary()->text(); }
  // Returns an empty string while the header's latency label is hidden within its group.
  QString latency(int i) const {
    auto* l = groups[i]->header()->latency();
    return l->isVisibleTo(groups[i]) ? l->text() : QString();
  }
  // Dereferences the resolved colour, so it is only called for cases where the label has a colour.
  QColor latencyColour(int i) const { return *groups[i]->header()->latency()->resolvedStyle().color; }
  // Toggles the group, so a second call collapses it, and rebuilds all groups so the change shows.
  void expand(int i) {
    h.controller->toggleGroup(QStringLiteral("s%1").arg(i));
    for (auto* g : groups) g->rebuild();
    h.settle();
  }

  ScreenHarness h;
  QList<NodeGroup*> groups;
};

// Maps latency to a band: 85 ms is success, 200 ms warning, 500 ms danger, and 0 reads "Timed out"
// in danger. With no latency there is no suffix and the colour is not checked.
TEST_F(NodeGroupTest, CollapsedSummaryOfTheCurrentGroupWithItsLatencyBand) {
  const MovaroColors colors = MovaroColors::light();
  const struct {
    std::optional<int> latency;
    const char* suffix;
    QColor colour;
  } cases[] = {{85, " · 85 ms", colors.success},
               {200, " · 200 ms", colors.warning},
               {500, " · 500 ms", colors.danger},
               {0, " · Timed out", colors.danger},
               {std::nullopt, "", QColor()}};
  for (const auto& c : cases) {
    publish(withLatency(withPhase(base(), DisplayPhase::connected), "s0-1", c.latency));
    // While connected, the collapsed summary says "Current" and the badge "In use". The other
    // group shows only its server count and no badge.
    EXPECT_EQ(summary(0), "Current: Server 1");
    EXPECT_EQ(latency(0), QString::fromUtf8(c.suffix));
    if (c.latency) {
      EXPECT_EQ(latencyColour(0), c.colour);
    }
    EXPECT_EQ(groups[0]->header()->badge()->text(), "In use");
    EXPECT_TRUE(groups[0]->header()->badge()->isVisibleTo(groups[0]));
    EXPECT_EQ(summary(1), "3 servers");
    EXPECT_FALSE(groups[1]->header()->badge()->isVisibleTo(groups[1]));
  }
  // Disconnected with the same selection, the wording becomes "Selected".
  publish(withLatency(base(), "s0-1", 85));
  EXPECT_EQ(summary(0), "Selected: Server 1");
  EXPECT_EQ(groups[0]->header()->badge()->text(), "Selected");
}

TEST_F(NodeGroupTest, SummaryOrderUpdatingErrorExpanded) {
  // Uses UTC as the local zone, so 09:05Z displays as 09:05.
  h.scheduler.setLocalTimeZone(QTimeZone::utc());
  EngineState state = withLatency(withPhase(base(), DisplayPhase::connected), "s0-1", 85);
  state.subscriptions[0].lastRefreshedAt = Instant::fromIsoString(u"2025-01-01T09:05:00Z");
  publish(state);
  // Expanded, the summary trades the current server for the count and last update time, and the
  // header latency disappears. A group never refreshed says "Not updated yet".
  expand(0);
  EXPECT_EQ(summary(0), "3 servers · Updated 09:05");
  EXPECT_EQ(latency(0), "");
  EXPECT_EQ(summary(1), "3 servers");
  expand(1);
  EXPECT_EQ(summary(1), "3 servers · Not updated yet");

  // A subscription error replaces the summary with its English text in the danger colour.
  state.subscriptions[0].error = QStringLiteral("订阅里没有可用线路，多半是套餐到期。");
  publish(state);
  EXPECT_EQ(summary(0), "The subscription has no usable servers — most likely the plan has expired.");
  EXPECT_EQ(*groups[0]->header()->summary()->resolvedStyle().color, MovaroColors::light().danger);
  // Updating takes precedence over the error in the summary, and makes the refresh action busy and
  // disabled.
  state.subscriptions[0].updating = true;
  publish(state);
  EXPECT_EQ(summary(0), "Updating…");
  EXPECT_EQ(groups[0]->refresh()->text(), "Updating…");
  EXPECT_TRUE(groups[0]->refresh()->isBusy());
  EXPECT_FALSE(groups[0]->refresh()->isEnabled());
  // Four rows: the automatic row plus three servers.
  EXPECT_EQ(groups[0]->list()->rows().size(), 4) << "an error keeps the server list";
}

// Row 0 is the automatic row, so rows 1–3 are s0-0, s0-1 and s0-2. A latency of −1 reads "Timed
// out", and a node with no measurement reads "Not tested".
TEST_F(NodeGroupTest, RowLatencyTextsAndADashWhileTesting) {
  EngineState state = base();
  state = withLatency(state, "s0-0", 120);
  state = withLatency(state, "s0-1", -1);
  state = withLatency(state, "s1-0", 300);
  publish(state);
  expand(0);
  expand(1);
  auto rows = groups[0]->list()->rows();
  EXPECT_EQ(rows[1].subtitle, "120 ms");
  EXPECT_EQ(rows[1].subtitleTone, TextTone::success);
  EXPECT_EQ(rows[2].subtitle, "Timed out");
  EXPECT_EQ(rows[2].subtitleTone, TextTone::danger);
  EXPECT_EQ(rows[3].subtitle, "Not tested");
  EXPECT_EQ(rows[3].subtitleTone, TextTone::muted);

  // While a group tests, every server row shows a dash and its speed-test action is disabled. The
  // other group keeps its texts.
  state.subscriptions[0].testing = true;
  publish(state);
  rows = groups[0]->list()->rows();
  for (int i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].subtitle, "—");
  EXPECT_EQ(groups[0]->speedTest()->text(), "Testing…");
  EXPECT_FALSE(groups[0]->speedTest()->isEnabled());
  EXPECT_EQ(groups[1]->list()->rows()[1].subtitle, "300 ms") << "other groups keep their texts";
  EXPECT_EQ(groups[1]->speedTest()->text(), "Speed test");
}

// With automatic selection on, only the automatic row of the selected node's group is checked. Its
// subtitle names the chosen server, and that server's row (row 3, s1-2) is marked current.
TEST_F(NodeGroupTest, CheckMarksWithAutomaticSelectionOnAndOff) {
  EngineState state = withSelected(engineStateOf(2, 3), QStringLiteral("s1-2"));
  state.automaticSelection = true;
  publish(state);
  expand(0);
  expand(1);
  auto selected = [&](int g) {
    QStringList out;
    for (const auto& row : groups[g]->list()->rows()) {
      if (row.selected) out << row.key;
    }
    return out;
  };
  EXPECT_EQ(selected(0), QStringList{});
  EXPECT_EQ(selected(1), QStringList{"auto"});
  EXPECT_EQ(groups[1]->list()->rows()[0].subtitle, "Server 2");
  EXPECT_TRUE(groups[1]->list()->rows()[3].current);
  EXPECT_FALSE(groups[0]->list()->rows()[0].subtitle.has_value());

  // With automatic selection off, the check moves to the node row itself and no row is marked
  // current.
  state.automaticSelection = false;
  publish(state);
  EXPECT_EQ(selected(0), QStringList{});
  EXPECT_EQ(selected(1), QStringList{"s1-2"});
  for (const auto& row : groups[1]->list()->rows()) EXPECT_FALSE(row.current);
}

// FlagAssets knows "hk" but has no flag for "zz" or for a missing region, so the third server row
// in s0 falls back to the globe.
TEST_F(NodeGroupTest, GlobeForMissingOrUnknownRegions) {
  EXPECT_FALSE(FlagAssets::has(std::nullopt));
  EXPECT_FALSE(FlagAssets::has(QStringLiteral("zz")));
  EXPECT_TRUE(FlagAssets::has(QStringLiteral("hk")));
  EngineState state = base();
  state.subscriptions[0].nodes[2].flag = QStringLiteral("zz");
  publish(state);
  expand(0);
  const QImage image = groups[0]->list()->grab().toImage();
  // Rows 1 and 2 carry flags (hk, jp); row 3 (zz) gets the globe: no flag red in its leading box.
  const int h3 = groups[0]->list()->rowHeight();
  // Scans x 14–33 inside the row, 8 px in from its top and bottom, for a strongly red pixel.
  auto hasRed = [&](int row) {
    for (int y = row * h3 + 8; y < (row + 1) * h3 - 8; ++y) {
      for (int x = 14; x < 34; ++x) {
        const QColor p = image.pixelColor(x, y);
        if (p.red() > 180 && p.green() < 90 && p.blue() < 90) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(hasRed(1)) << "the Hong Kong flag";
  EXPECT_FALSE(hasRed(3)) << "the globe";
}

// Rows stack only when the text is large and the list is narrow. At scale 1.4 they stack at 390 px
// but not at 420 px, and at 1.3 they do not stack at 390 px.
TEST_F(NodeGroupTest, RowsStackAtLargeTextInANarrowList) {
  publish(base());
  expand(0);
  NodeList* list = groups[0]->list();
  const int normal = list->rowHeight();
  h.accessibility.setTextScale(1.4);
  h.window.resize(390, 900);
  h.settle();
  EXPECT_TRUE(list->isStacked());
  EXPECT_GT(list->rowHeight(), normal);
  h.window.resize(420, 900);
  h.settle();
  EXPECT_FALSE(list->isStacked());
  h.accessibility.setTextScale(1.3);
  h.window.resize(390, 900);
  h.settle();
  EXPECT_FALSE(list->isStacked());
}

// The header is a Button whose name says whether activating it expands or collapses the group.
TEST_F(NodeGroupTest, HeaderAndRowsReachAssistiveTechnology) {
  publish(withSelected(engineStateOf(1, 3), QStringLiteral("s0-2")));
  QAccessibleInterface* header = QAccessible::queryAccessibleInterface(groups[0]->header());
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->role(), QAccessible::Button);
  EXPECT_EQ(header->text(QAccessible::Name), "Subscription 0, expand server group");
  expand(0);
  EXPECT_EQ(header->text(QAccessible::Name), "Subscription 0, collapse server group");

  EngineState manual = withSelected(engineStateOf(1, 3), QStringLiteral("s0-2"));
  manual.automaticSelection = false;
  publish(manual);
  // Four children: child 0 is the automatic row, and child 3 is s0-2, which is marked selected in
  // manual mode.
  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(groups[0]->list());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->childCount(), 4);
  QAccessibleInterface* row = list->child(3);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->role(), QAccessible::Button);
  EXPECT_EQ(row->text(QAccessible::Name), "Server 2, Not tested");
  EXPECT_TRUE(row->state().selected);
  EXPECT_FALSE(list->child(1)->state().selected);
  EXPECT_EQ(list->child(0)->text(QAccessible::Name), "Auto Select");
}

// Clicking row 2 selects s0-1 and clicking row 0 selects automatic. From row 0, two Downs and
// Return select s0-1, then Up and Space select s0-0. The speed-test and refresh actions follow, in
// that order.
TEST_F(NodeGroupTest, ClicksKeysAndTheHeaderCallTheController) {
  publish(base());
  QTest::mouseClick(groups[0]->header(), Qt::LeftButton);
  EXPECT_TRUE(h.controller->expandedGroups().contains("s0"));
  for (auto* g : groups) g->rebuild();
  h.settle();
  NodeList* list = groups[0]->list();
  ASSERT_NE(list, nullptr);
  QTest::mouseClick(list, Qt::LeftButton, {}, list->rowRect(2).center());
  QTest::mouseClick(list, Qt::LeftButton, {}, list->rowRect(0).center());
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Return);
  QTest::keyClick(list, Qt::Key_Up);
  QTest::keyClick(list, Qt::Key_Space);
  QTest::mouseClick(groups[0]->speedTest(), Qt::LeftButton);
  QTest::mouseClick(groups[0]->refresh(), Qt::LeftButton);
  EXPECT_EQ(h.engine.calls(), (QStringList{"selectNode(s0-1)", "selectAutomatic(s0)", "selectNode(s0-1)",
                                           "selectNode(s0-0)", "testLatency(s0)", "refreshSubscription(s0)"}));
}

// The engine answers selectNode inside the click with a five-node state and rebuilds the groups
// while the list is still handling the event.
TEST_F(NodeGroupTest, ATapThatPublishesAStateAtOnceIsSafe) {
  publish(base());
  expand(0);
  // The engine answers the tap with a new state inside the click, twice over.
  h.engine.onCall("selectNode", [&] {
    EngineState next = withSelected(engineStateOf(1, 5), QStringLiteral("s0-3"));
    next.automaticSelection = false;
    h.engine.setState(next);
    for (auto* g : groups) g->rebuild();
  });
  NodeList* list = groups[0]->list();
  QTest::mouseClick(list, Qt::LeftButton, {}, list->rowRect(1).center());
  h.settle();
  ASSERT_NE(groups[0]->list(), nullptr);
  // Six rows (automatic plus five servers). Row 4 is s0-3, which the new state selected.
  EXPECT_EQ(groups[0]->list()->rows().size(), 6);
  EXPECT_TRUE(groups[0]->list()->rows()[4].selected);
}

TEST_F(NodeGroupTest, ANewStateTouchesOnlyTheRowsThatChanged) {
  publish(engineStateOf(1, 200));
  expand(0);
  NodeList* list = groups[0]->list();
  // Drains the dirty rows from the first build, so only the change below is counted.
  list->takeDirtyRows();
  publish(withLatency(engineStateOf(1, 200), "s0-57", 80));
  // s0-57 sits at row 58 because row 0 is the automatic row. Publishing the same state again marks
  // nothing.
  EXPECT_EQ(list->takeDirtyRows(), QList<int>{58});
  publish(withLatency(engineStateOf(1, 200), "s0-57", 80));
  EXPECT_EQ(list->takeDirtyRows(), QList<int>{});
  EXPECT_EQ(groups[0]->findChildren<NodeList*>().size(), 1) << "one widget for all rows";
}

TEST_F(NodeGroupTest, CollapsingLetsTheRowsGo) {
  publish(base());
  expand(0);
  ASSERT_NE(groups[0]->list(), nullptr);
  // The header's turn is 0.5 when open and 0 when closed. Collapsing destroys the list widget.
  EXPECT_DOUBLE_EQ(groups[0]->header()->turn(), 0.5);
  expand(0);
  EXPECT_EQ(groups[0]->list(), nullptr);
  EXPECT_TRUE(groups[0]->findChildren<NodeList*>().isEmpty());
  EXPECT_DOUBLE_EQ(groups[0]->header()->turn(), 0);
}

// Opening starts at height 0. At 96 ms the body's maximum height is partway and the turn is
// between 0.1 and 0.4, short of 0.5. At the end the limit is lifted and the body takes its layout
// height, give or take 2 px.
TEST_F(NodeGroupTest, TheBodyOpensAndClosesOver180ms) {
  publish(base());
  h.controller->toggleGroup("s0");
  groups[0]->rebuild();
  QWidget* body = groups[0]->list()->parentWidget();
  EXPECT_EQ(body->height(), 0);
  h.scheduler.advance(std::chrono::milliseconds(96));
  QApplication::processEvents();
  const int halfway = body->maximumHeight();
  EXPECT_GT(halfway, 0);
  EXPECT_GT(groups[0]->header()->turn(), 0.1);
  EXPECT_LT(groups[0]->header()->turn(), 0.4);
  h.settle();
  EXPECT_GT(body->height(), halfway);
  EXPECT_EQ(body->maximumHeight(), QWIDGETSIZE_MAX) << "released at the end";
  EXPECT_NEAR(body->height(), body->layout()->totalHeightForWidth(body->width()), 2);

  // While closing, the rows stay until the animation ends, and then the list is removed.
  h.controller->toggleGroup("s0");
  groups[0]->rebuild();
  h.scheduler.advance(std::chrono::milliseconds(96));
  EXPECT_NE(groups[0]->list(), nullptr) << "rows stay while closing";
  EXPECT_LT(body->maximumHeight(), halfway + 40);
  h.settle();
  EXPECT_EQ(groups[0]->list(), nullptr);
}

// "Speed test" goes busy when pressed and hands its focus on to "Update subscription". After a
// click no ring shows there (the mouse led); after Space the ring follows, drawn round the button.
TEST_F(NodeGroupTest, AControlThatGoesBusyHandsOnTheFocusWithTheRingOnlyFromTheKeyboard) {
  QApplication::setActiveWindow(&h.window);
  publish(base());
  expand(0);
  // Runs once with a mouse click and once with Space, from the same state.
  for (const bool byKeyboard : {false, true}) {
    SCOPED_TRACE(byKeyboard ? "Space" : "click");
    EngineState state = base();
    publish(state);
    GroupAction* speed = groups[0]->speedTest();
    GroupAction* refresh = groups[0]->refresh();
    ASSERT_TRUE(speed->isEnabled());
    // Focusing the window clears focus from the group's actions, so the plain picture of the
    // refresh action has no ring.
    h.window.setFocus(Qt::OtherFocusReason);
    const QImage plain = refresh->grab().toImage();
    if (byKeyboard) {
      speed->setFocus(Qt::TabFocusReason);
      QTest::keyClick(speed, Qt::Key_Space);
    } else {
      QTest::mouseClick(speed, Qt::LeftButton);
    }
    ASSERT_EQ(h.engine.calls().last(), "testLatency(s0)");
    state.subscriptions[0].testing = true;
    // Publishing the testing state disables the speed test, and focus must move to the refresh
    // action.
    publish(state);
    ASSERT_FALSE(speed->isEnabled());
    ASSERT_EQ(QApplication::focusWidget(), refresh);
    EXPECT_EQ(focus_ring::shows(refresh), byKeyboard);
    // Measures how much the refresh action's picture differs from its unfocused one where the ring
    // would be drawn.
    const double cover = test::ringCover(refresh->grab().toImage(), plain);
    if (byKeyboard) {
      EXPECT_GE(cover, test::kRingCover);
    } else {
      EXPECT_EQ(cover, 0.0) << "the frame is the unfocused one";
    }
  }
}

// With reduced motion the header turns fully right after the rebuild, before any frame runs.
TEST_F(NodeGroupTest, ReducedMotionJumps) {
  h.accessibility.setReduceMotion(true);
  publish(base());
  h.controller->toggleGroup("s0");
  groups[0]->rebuild();
  EXPECT_DOUBLE_EQ(groups[0]->header()->turn(), 0.5) << "no frames needed";
}

}  // namespace
}  // namespace movaro
