/*
 * Exercises the subscriptions page through a fake engine: states are published with `setState`,
 * and `settle()` lets the controller deliver them to the page. The fixture builds the page inside
 * the harness window, counts add presses and records the ids of opened cards. The checks cover
 * card texts and warning levels, the column rule, the empty state, the save notice, focus and
 * press handling, the press ink timed by the harness scheduler, accessibility, and that several
 * updates in one turn cause one rebuild. A parameterised test grabs representative screens and
 * writes them only when `MOVARO_SCREENSHOT_DIR` is set.
 */
#include "pages/subscriptions_page.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include "engine_state_builders.h"
#include "models/movaro_models.h"
#include "pages/save_notice.h"
#include "screen_harness.h"
#include "theme/movaro_colors.h"
#include "ui/movaro_button.h"
#include "ui/movaro_card.h"
#include "ui/movaro_text.h"
#include "ui/small_glyph.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test::ScreenHarness;
using test::subscriptionView;

// Microseconds per day. It is divided by 1000 below to get milliseconds.
constexpr std::int64_t kDayMicros = 86400LL * 1000000;

// The harness's wall clock starts at 2025-01-01Z; the local zone is UTC unless a test moves it.
SubscriptionView usage(int index, std::optional<double> used, std::optional<double> total, int expiresInDays = 0,
                       bool withExpiry = false) {
  // The second argument appears on the card as its server count: "3 servers" below.
  SubscriptionView view = subscriptionView(index, 3);
  view.usedGb = used;
  view.totalGb = total;
  if (withExpiry) {
    // The expiry is the harness start plus `expiresInDays` days plus one hour, which keeps the
    // instant inside that day rather than on its boundary. For example, -1 lands one hour into the
    // day before the start, and the card prints that day's date.
    view.expiresAt = Instant::fromMillisSinceEpoch(1735689600000 + expiresInDays * (kDayMicros / 1000) + 3600000);
  }
  return view;
}

EngineState stateWith(QList<SubscriptionView> subscriptions) {
  EngineState state;
  state.subscriptions = std::move(subscriptions);
  return state;
}

class SubscriptionsPageTest : public ::testing::Test {
 protected:
  // State and text scale are set before the page is built, so its first layout already uses them.
  // The add callback counts presses and the open callback records subscription ids.
  void open(const EngineState& state, int width = 1040, double textScale = 1.0) {
    h.engine.setState(state);
    h.accessibility.setTextScale(textScale);
    auto* layout = new QVBoxLayout(&h.window);
    layout->setContentsMargins(0, 0, 0, 0);
    page = new SubscriptionsPage(
        *h.controller, LayoutProfile{MovaroPlatform::macos, double(width), 800}, [this] { ++added; },
        [this](std::shared_ptr<Subscription> sub) { opened.append(sub->id()); });
    layout->addWidget(page);
    h.window.resize(width, 1600);
    h.window.show();
    h.settle();
  }
  void publish(const EngineState& state) {
    h.engine.setState(state);
    h.settle();
  }

  ScreenHarness h;
  SubscriptionsPage* page = nullptr;
  int added = 0;
  QStringList opened;
};

// Worked cases: 95 of 100 gives 95%, 5 GB left and a non-danger "Low data" warning. 120 of 100
// clamps to 0 GB left and 100% and turns danger. Expiry one day ago is danger, two days ahead is a
// plain warning, and a card without usage data has no metrics and no warning line.
TEST_F(SubscriptionsPageTest, CardStates) {
  const MovaroColors colors = MovaroColors::light();
  open(stateWith({usage(0, 95, 100), usage(1, 120, 100), usage(2, 10, 100, -1, true), usage(3, 10, 100, 2, true),
                  usage(4, std::nullopt, std::nullopt)}));
  const auto& cards = page->cards();
  ASSERT_EQ(cards.size(), 5);

  EXPECT_EQ(cards[0]->usedValue()->text(), QStringLiteral("95 GB"));
  EXPECT_EQ(cards[0]->totalValue()->text(), QStringLiteral("100 GB"));
  EXPECT_EQ(cards[0]->remainingValue()->text(), QStringLiteral("5 GB"));
  ASSERT_NE(cards[0]->bar(), nullptr);
  EXPECT_EQ(cards[0]->bar()->percentText(), QStringLiteral("95%"));
  EXPECT_FALSE(cards[0]->bar()->isDanger());
  ASSERT_NE(cards[0]->warningLine(), nullptr);
  EXPECT_EQ(cards[0]->warningLine()->text(), QStringLiteral("Low data"));
  EXPECT_FALSE(cards[0]->warningIsDanger());

  EXPECT_EQ(cards[1]->remainingValue()->text(), QStringLiteral("0 GB"));
  EXPECT_EQ(cards[1]->bar()->percentText(), QStringLiteral("100%"));
  EXPECT_TRUE(cards[1]->bar()->isDanger());
  EXPECT_EQ(cards[1]->warningLine()->text(), QStringLiteral("Data used up"));
  EXPECT_TRUE(cards[1]->warningIsDanger());
  EXPECT_EQ(cards[1]->warningLine()->resolvedStyle().color, colors.danger);

  EXPECT_EQ(cards[2]->warningLine()->text(), QStringLiteral("Expired"));
  EXPECT_TRUE(cards[2]->bar()->isDanger());
  EXPECT_EQ(cards[2]->expiryValue()->text(), QStringLiteral("2024-12-31"));

  EXPECT_EQ(cards[3]->warningLine()->text(), QStringLiteral("Expires soon"));
  EXPECT_FALSE(cards[3]->bar()->isDanger());

  EXPECT_FALSE(cards[4]->metricsShown());
  EXPECT_TRUE(cards[4]->noTrafficLine()->isVisible());
  EXPECT_EQ(cards[4]->noTrafficLine()->text(), QStringLiteral("No usage info provided"));
  EXPECT_EQ(cards[4]->noExpiryLine()->text(), QStringLiteral("No expiry date provided"));
  EXPECT_EQ(cards[4]->warningLine(), nullptr);

  EXPECT_EQ(cards[0]->serverLine()->text(), QStringLiteral("3 servers"));
  EXPECT_EQ(cards[0]->updatedLine()->text(), QStringLiteral("Updated N/A"));
  EXPECT_EQ(page->importedLine()->text(), QStringLiteral("5 subscriptions imported"));
}

// Refreshed on an earlier day, the footer shows the date and time. On the current day it shows the
// time only, and while updating it shows the updating text. The same card widget is kept
// throughout.
TEST_F(SubscriptionsPageTest, FooterFollowsUpdatingAndTheLastUpdate) {
  SubscriptionView view = usage(0, 1, 10);
  view.lastRefreshedAt = Instant::fromMillisSinceEpoch(1735689600000 - 3600000);  // yesterday 23:00
  open(stateWith({view}));
  SubscriptionCard* card = page->cards().first();
  EXPECT_EQ(card->updatedLine()->text(), QStringLiteral("Updated 2024-12-31 23:00"));
  view.lastRefreshedAt = Instant::fromMillisSinceEpoch(1735689600000 + 60000);
  publish(stateWith({view}));
  EXPECT_EQ(card->updatedLine()->text(), QStringLiteral("Updated 00:01"));
  view.updating = true;
  publish(stateWith({view}));
  EXPECT_EQ(card->updatedLine()->text(), QStringLiteral("Updating…"));
  EXPECT_EQ(page->cards().first(), card);
}

TEST_F(SubscriptionsPageTest, ColumnsFollowWidthAndTextScale) {
  const LayoutProfile mac{MovaroPlatform::macos, 1040, 800};
  // On macOS, two columns need at least 650 px of width at normal text. At 1000 px, a text scale
  // of 22/14 still forces one column while 21/14 allows two. The iOS case shown needs 760 px, and
  // the two Android cases split at the widths given.
  EXPECT_EQ(SubscriptionsPage::columnsFor(mac, 650, 1.0), 2);
  EXPECT_EQ(SubscriptionsPage::columnsFor(mac, 649, 1.0), 1);
  EXPECT_EQ(SubscriptionsPage::columnsFor(mac, 1000, 22.0 / 14), 1);
  EXPECT_EQ(SubscriptionsPage::columnsFor(mac, 1000, 21.0 / 14), 2);
  EXPECT_EQ(SubscriptionsPage::columnsFor(LayoutProfile{MovaroPlatform::ios, 800, 1000}, 760, 1.0), 2);
  EXPECT_EQ(SubscriptionsPage::columnsFor(LayoutProfile{MovaroPlatform::ios, 800, 1000}, 759, 1.0), 1);
  EXPECT_EQ(SubscriptionsPage::columnsFor(LayoutProfile{MovaroPlatform::android, 1000, 700}, 800, 1.0), 2);
  EXPECT_EQ(SubscriptionsPage::columnsFor(LayoutProfile{MovaroPlatform::android, 500, 900}, 500, 1.0), 1);

  // At 650 px the first two cards share a row and the third wraps below them.
  open(stateWith({usage(0, 1, 10), usage(1, 2, 10), usage(2, 3, 10)}), 650);
  EXPECT_EQ(page->columns(), 2);
  EXPECT_EQ(page->cards()[0]->y(), page->cards()[1]->y());
  EXPECT_GT(page->cards()[2]->y(), page->cards()[0]->y());
}

TEST_F(SubscriptionsPageTest, LargeTextGivesOneColumn) {
  open(stateWith({usage(0, 1, 10), usage(1, 2, 10)}), 1040, 22.0 / 14);
  EXPECT_EQ(page->columns(), 1);
  EXPECT_GT(page->cards()[1]->y(), page->cards()[0]->y());
}

TEST_F(SubscriptionsPageTest, EmptyStateAddsASubscription) {
  open(stateWith({}));
  ASSERT_NE(page->emptyCard(), nullptr);
  EXPECT_EQ(page->importedLine()->text(), QStringLiteral("0 subscriptions imported"));
  // The empty card's button and the header button both call the same add callback.
  QTest::mouseClick(page->emptyAddButton(), Qt::LeftButton);
  QTest::mouseClick(page->addButton(), Qt::LeftButton);
  EXPECT_EQ(added, 2);
  publish(stateWith({usage(0, 1, 10)}));
  EXPECT_EQ(page->emptyCard(), nullptr);
  EXPECT_EQ(page->importedLine()->text(), QStringLiteral("1 subscription imported"));
}

// A subscription that could not be saved keeps its card, and the page says that it is not saved
// and why, under the count.
TEST_F(SubscriptionsPageTest, AnUnsavedSubscriptionIsToldOnThePage) {
  open(stateWith({usage(0, 1, 10)}));
  // The notice exists from the start and is only hidden while nothing is unsaved.
  ASSERT_NE(page->saveNotice(), nullptr);
  EXPECT_TRUE(page->saveNotice()->isHidden());
  EngineState unsaved = stateWith({usage(0, 1, 10), usage(1, 2, 10)});
  unsaved.unsaved = StorageFailure{StorageFailureKind::readOnly, {}};
  publish(unsaved);
  EXPECT_EQ(page->cards().size(), 2);
  EXPECT_EQ(page->importedLine()->text(), QStringLiteral("2 subscriptions imported"));
  EXPECT_FALSE(page->saveNotice()->isHidden());
  EXPECT_EQ(page->saveNotice()->text(),
            QStringLiteral("Not saved: the disk is read-only. Movaro keeps the change on screen and tries again; "
                           "if Movaro quits before it could be saved, the change is lost."));
  // The notice sits above the first card.
  EXPECT_LT(page->saveNotice()->mapTo(page, QPoint()).y(), page->cards()[0]->mapTo(page, QPoint()).y());
  unsaved.unsaved.reset();
  publish(unsaved);
  EXPECT_TRUE(page->saveNotice()->isHidden());
}

// A page built while a save is failing shows the line at once, inside the page.
TEST_F(SubscriptionsPageTest, APageBuiltWhileUnsavedShowsTheLine) {
  EngineState unsaved = stateWith({usage(0, 1, 10)});
  unsaved.unsaved = StorageFailure{StorageFailureKind::diskFull, {}};
  open(unsaved);
  EXPECT_TRUE(page->saveNotice()->isVisible());
  // The notice is part of the page inside the main window, not a separate top-level window.
  EXPECT_FALSE(page->saveNotice()->isWindow());
  EXPECT_EQ(page->saveNotice()->window(), &h.window);
}

TEST_F(SubscriptionsPageTest, CardsOpenByClickAndKeyboard) {
  open(stateWith({usage(0, 1, 10), usage(1, 2, 10)}));
  SubscriptionCard* second = page->cards()[1];
  // Ids and accessible names follow the index given to `subscriptionView`: index 1 is `s1`, named
  // "Subscription 1".
  EXPECT_EQ(second->accessibleName(), QStringLiteral("Subscription 1"));
  QTest::mouseClick(second, Qt::LeftButton);
  page->cards()[0]->setFocus();
  QTest::keyClick(page->cards()[0], Qt::Key_Return);
  // The click on the second card is recorded first, then Return on the first card.
  EXPECT_EQ(opened, (QStringList{QStringLiteral("s1"), QStringLiteral("s0")}));
  // Tab moves from card to card.
  EXPECT_EQ(page->addButton()->nextInFocusChain(), static_cast<QWidget*>(page->cards()[0]));
  EXPECT_EQ(page->cards()[0]->nextInFocusChain(), static_cast<QWidget*>(page->cards()[1]));
}

TEST_F(SubscriptionsPageTest, TitleEndsWithASmallIcon) {
  SubscriptionView longName = usage(1, 1, 10);
  longName.name = QString(200, u'W');
  // A 200-character name in a 360 px window pushes the title to its limit. The icon must still fit
  // after it.
  open(stateWith({usage(0, 1, 10), longName}), 360);
  for (SubscriptionCard* card : page->cards()) {
    SmallGlyph* icon = card->titleIcon();
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->isVisible());
    EXPECT_LE(icon->width(), 24);
    EXPECT_EQ(icon->mapTo(card, QPoint(0, 0)).y(), card->title()->mapTo(card, QPoint(0, 0)).y());
    // At the end of the title line, inside the card, never over the title.
    EXPECT_GT(icon->mapTo(card, QPoint(0, 0)).x(), card->title()->mapTo(card, QPoint(card->title()->width(), 0)).x());
    EXPECT_LE(icon->mapTo(card, QPoint(icon->width(), 0)).x(), card->width());
  }
  // A press on the icon is a press on the card.
  QTest::mouseClick(page->cards()[0]->titleIcon(), Qt::LeftButton);
  EXPECT_EQ(opened, QStringList{QStringLiteral("s0")});
}

TEST_F(SubscriptionsPageTest, PressInkSpreadsAndFadesOnTheAnimationClock) {
  open(stateWith({usage(0, 1, 10)}));
  SubscriptionCard* card = page->cards()[0];
  const QPoint at(40, 30);
  QTest::mousePress(card, Qt::LeftButton, {}, at);
  // Opening happens on release, not on press. The ink starts at 0 at the press point and advances
  // only with the harness scheduler.
  EXPECT_EQ(card->ink(), 0.0);
  EXPECT_EQ(card->inkOrigin(), QPointF(at));
  // 96 ms lands mid-spread, and a further 120 ms, 216 ms in all, finishes it.
  h.scheduler.advance(96ms);
  EXPECT_GT(card->ink(), 0.3);
  EXPECT_LT(card->ink(), 0.7);
  h.scheduler.advance(120ms);
  EXPECT_EQ(card->ink(), 1.0);
  EXPECT_TRUE(opened.isEmpty());

  QTest::mouseRelease(card, Qt::LeftButton, {}, at);
  EXPECT_EQ(opened, QStringList{QStringLiteral("s0")});
  // The fade after release mirrors the spread and returns to 0 on the same timings.
  h.scheduler.advance(96ms);
  EXPECT_GT(card->ink(), 0.3);
  EXPECT_LT(card->ink(), 0.7);
  h.scheduler.advance(120ms);
  EXPECT_EQ(card->ink(), 0.0);

  // Under reduced motion the ink jumps to each end.
  h.accessibility.setReduceMotion(true);
  QTest::mousePress(card, Qt::LeftButton, {}, at);
  EXPECT_EQ(card->ink(), 1.0);
  QTest::mouseRelease(card, Qt::LeftButton, {}, at);
  EXPECT_EQ(card->ink(), 0.0);
}

TEST_F(SubscriptionsPageTest, BarIsAnnouncedWithLabelAndPercentage) {
  open(stateWith({usage(0, 95, 100)}));
  UsageBar* bar = page->cards()[0]->bar();
  ASSERT_NE(bar, nullptr);
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(bar);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->role(), QAccessible::ProgressBar);
  EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("Data used"));
  EXPECT_EQ(face->text(QAccessible::Value), QStringLiteral("95%"));
}

TEST_F(SubscriptionsPageTest, LongNamesWrapWithoutWidening) {
  SubscriptionView view = usage(0, 1, 10);
  view.name = QString(200, u'W');
  open(stateWith({view}), 360);
  EXPECT_LE(page->cards()[0]->width(), 360);
  EXPECT_TRUE(page->cards()[0]->title()->isElided());
}

// Two states published before a single settle cause one rebuild, and the page shows the later
// state ("3 GB").
TEST_F(SubscriptionsPageTest, OneRebuildPerTurn) {
  open(stateWith({usage(0, 1, 10)}));
  const int before = page->rebuildCount();
  h.engine.setState(stateWith({usage(0, 2, 10)}));
  h.engine.setState(stateWith({usage(0, 3, 10)}));
  h.settle();
  EXPECT_EQ(page->rebuildCount(), before + 1);
  EXPECT_EQ(page->cards()[0]->usedValue()->text(), QStringLiteral("3 GB"));
}

// Screens for a person to look at: ./dev screenshots DIR.
struct Shot {
  // Used both as the saved file name and as the test case name.
  const char* name;
  int width;
  bool dark;
  AppLanguage language;
  bool empty;
  bool pressed = false;  // the first card halfway through its press ink
};

class SubscriptionsScreenshotTest : public ::testing::TestWithParam<Shot> {};

TEST_P(SubscriptionsScreenshotTest, States) {
  const Shot& shot = GetParam();
  // The screenshot harness starts from an empty state, and the page content is published just
  // below.
  ScreenHarness h({}, shot.language, shot.dark);
  // The extra views cover a failed update, a subscription that never expires with remaining data
  // but no usage totals, and one with no usage data at all.
  SubscriptionView failed = usage(5, 95, 100, 2, true);
  failed.error = QStringLiteral("订阅更新失败");
  SubscriptionView never = usage(6, std::nullopt, std::nullopt);
  never.expiresNever = true;
  never.remainingGb = 40;
  h.engine.setState(shot.empty ? stateWith({})
                               : stateWith({usage(0, 42.5, 200, 120, true), usage(1, 95, 100, 30, true),
                                            usage(2, 120, 100, 30, true), usage(3, 10, 100, -1, true),
                                            usage(4, 10, 100, 2, true), failed, never,
                                            usage(7, std::nullopt, std::nullopt)}));
  auto* layout = new QVBoxLayout(&h.window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* padded = new QWidget;
  auto* pad = new QVBoxLayout(padded);
  // Narrow windows under 500 px get 16 px side margins, and wider ones get 28 px.
  pad->setContentsMargins(shot.width < 500 ? 16 : 28, 24, shot.width < 500 ? 16 : 28, 24);
  auto* page =
      new SubscriptionsPage(*h.controller, LayoutProfile{MovaroPlatform::macos, double(shot.width), 900}, {}, {});
  pad->addWidget(page);
  layout->addWidget(padded);
  h.window.resize(shot.width, shot.empty ? 520 : 1500);
  h.window.show();
  h.settle();
  if (shot.pressed) {
    ASSERT_FALSE(page->cards().isEmpty());
    QTest::mousePress(page->cards()[0], Qt::LeftButton, {}, QPoint(60, 40));
    // 100 ms into the press, the first card is caught partway through its ink.
    h.scheduler.advance(100ms);
  }
  const QString dir = qEnvironmentVariable("MOVARO_SCREENSHOT_DIR");
  const QPixmap picture = h.window.grab();
  EXPECT_FALSE(picture.isNull());
  // The grab is always checked, but a file is written only when a directory is given.
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  EXPECT_TRUE(picture.save(QDir(dir).filePath(QString::fromLatin1(shot.name) + ".png")));
}

INSTANTIATE_TEST_SUITE_P(
    Shots, SubscriptionsScreenshotTest,
    ::testing::Values(Shot{"subscriptions_wide_light_en", 1040, false, AppLanguage::english, false},
                      Shot{"subscriptions_narrow_light_en", 420, false, AppLanguage::english, false},
                      Shot{"subscriptions_wide_dark_en", 1040, true, AppLanguage::english, false},
                      Shot{"subscriptions_wide_light_zh", 1040, false, AppLanguage::simplifiedChinese, false},
                      Shot{"subscriptions_empty_light_en", 1040, false, AppLanguage::english, true},
                      Shot{"subscriptions_pressed_light_en", 1040, false, AppLanguage::english, false, true},
                      Shot{"subscriptions_empty_dark_zh", 420, true, AppLanguage::simplifiedChinese, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace movaro
