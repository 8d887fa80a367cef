/*
 * Drives the subscription detail sheet through a ScreenHarness whose fake engine records calls.
 * The fixture publishes one SubscriptionView, opens the detail on it and keeps the returned task.
 * Tests tap rows and check which engine calls were made. They then change the view and publish
 * again to see the sheet follow the new state. Teardown closes every open sheet so the task can be
 * run to its end.
 */
#include "pages/subscription_detail_sheet.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include "core/model/subscription_frequency.h"
#include "engine_state_builders.h"
#include "models/movaro_models.h"
#include "screen_harness.h"
#include "support/run_until_done.h"
#include "ui/movaro_button.h"
#include "ui/movaro_row.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_switch.h"
#include "ui/movaro_text.h"

namespace movaro {
namespace {

using test::ScreenHarness;
using test::subscriptionView;

// Every detail here is opened with this desktop layout, and the window is sized to match it.
const LayoutProfile kMac{MovaroPlatform::macos, 1040, 800};

class DetailTest : public ::testing::Test {
 protected:
  // The engine must hold the state before showSubscriptionDetail reads
  // controller->subscriptions(). The detail widget is looked up only after settle, once the sheet
  // exists.
  DetailTest() {
    view = subscriptionView(0, 4);
    view.usedGb = 12.34;
    view.totalGb = 100;
    view.frequencyHours = 12;
    h.engine.setState(state());
    auto* layout = new QVBoxLayout(&h.window);
    host = new QWidget;
    layout->addWidget(host);
    h.window.resize(1040, 900);
    h.window.show();
    task.emplace(showSubscriptionDetail(host, *h.controller, kMac, h.controller->subscriptions().first()));
    h.settle();
    detail = h.window.findChild<SubscriptionDetail*>();
  }
  // Open sheets are dismissed first so the detail task can finish; only then is it run to
  // completion.
  ~DetailTest() override {
    for (MovaroSheet* sheet : h.window.findChildren<MovaroSheet*>()) {
      if (!sheet->isClosed()) sheet->dismiss();
    }
    h.settle();
    test_support::runUntilDone(std::move(*task));
  }
  // Builds a one-item engine state from the current `view`, so tests edit `view` and then publish
  // it.
  EngineState state() {
    EngineState s;
    s.subscriptions = {view};
    return s;
  }
  void publish() {
    h.engine.setState(state());
    h.settle();
  }
  // Returns the last open sheet that findChildren reports, which tests treat as the newest; null
  // when all are closed.
  MovaroSheet* topSheet() {
    MovaroSheet* top = nullptr;
    for (MovaroSheet* sheet : h.window.findChildren<MovaroSheet*>()) {
      if (!sheet->isClosed()) top = sheet;
    }
    return top;
  }

  ScreenHarness h;
  SubscriptionView view;
  QWidget* host;
  SubscriptionDetail* detail;
  std::optional<QCoro::Task<>> task;
};

TEST_F(DetailTest, RowsFollowTheSubscription) {
  ASSERT_NE(detail, nullptr);
  // 12.34 GB shows with one decimal. No expiry gives N/A, and no successful update yet has its own
  // text.
  EXPECT_EQ(detail->usageRow()->value(), std::optional<QString>(QStringLiteral("12.3 / 100 GB")));
  EXPECT_EQ(detail->expiryRow()->value(), std::optional<QString>(QStringLiteral("N/A")));
  EXPECT_EQ(detail->frequencyRow()->value(), std::optional<QString>(QStringLiteral("12 hours")));
  EXPECT_EQ(detail->lastSuccessRow()->value(), std::optional<QString>(QStringLiteral("Not updated yet")));
  EXPECT_EQ(detail->serverRow()->value(), std::optional<QString>(QStringLiteral("4")));
  EXPECT_EQ(detail->hostRow()->title(), QStringLiteral("sub.example"));
  EXPECT_EQ(detail->errorLine(), nullptr);

  // The sheet follows published state: the cleared usage, the new name and the error each appear
  // only after publish. The stored error string appears as an English line.
  view.usedGb.reset();
  view.name = QStringLiteral("Renamed");
  view.error = QStringLiteral("这份订阅已被移除");
  publish();
  EXPECT_EQ(detail->usageRow()->value(), std::optional<QString>(QStringLiteral("N/A")));
  EXPECT_EQ(topSheet()->title(), QStringLiteral("Renamed"));
  ASSERT_NE(detail->errorLine(), nullptr);
  EXPECT_EQ(detail->errorLine()->text(), QStringLiteral("This subscription has been removed"));
}

TEST_F(DetailTest, AutoUpdateOffHidesTheFrequency) {
  EXPECT_EQ(detail->autoNote()->text(),
            QStringLiteral("When on, Movaro updates this subscription at the chosen interval each time you open the app."));
  // The click only asks the engine. The frequency row disappears once the state with autoUpdate
  // off comes back.
  detail->autoUpdateSwitch()->click();
  EXPECT_TRUE(h.engine.calls().contains(QStringLiteral("setAutoUpdate(s0, false)")));
  view.autoUpdate = false;
  publish();
  EXPECT_EQ(detail->frequencyRow(), nullptr);
  EXPECT_EQ(detail->autoNote()->text(),
            QStringLiteral("Auto update is off; you can still update the subscription manually"));
}

TEST_F(DetailTest, FrequencySheetMarksTheCurrentChoice) {
  detail->frequencyRow()->tap();
  h.settle();
  MovaroSheet* sheet = topSheet();
  ASSERT_NE(sheet, detail->parentWidget());
  EXPECT_EQ(sheet->title(), QStringLiteral("Update frequency"));
  auto rows = sheet->findChildren<MovaroRow*>();
  // There are four frequency choices. At 12 hours the check is on row 1, and the 24-hour row
  // carries the recommended tag with no check.
  ASSERT_EQ(rows.size(), 4);
  EXPECT_EQ(rows[2]->title(), QStringLiteral("24 hours (recommended)"));
  EXPECT_NE(rows[1]->trailing(), nullptr);
  EXPECT_EQ(rows[2]->trailing(), nullptr);
  rows[2]->tap();
  h.settle();
  EXPECT_TRUE(h.engine.calls().contains(QStringLiteral("setUpdateFrequency(s0, 24)")));
  view.frequencyHours = 24;
  publish();
  EXPECT_EQ(detail->frequencyRow()->value(), std::optional<QString>(QStringLiteral("24 hours")));
  // Reopening after the published change moves the check to the 24-hour row.
  detail->frequencyRow()->tap();
  h.settle();
  EXPECT_NE(topSheet()->findChildren<MovaroRow*>()[2]->trailing(), nullptr);
}

// Opened by the keyboard, the frequency sheet puts it on the checked row, whichever that is.
TEST_F(DetailTest, TheFrequencySheetOpensWithTheKeyboardOnItsCheckedRow) {
  QApplication::setActiveWindow(&h.window);
  // Each frequency is published in turn, so the checked row differs in each round; the sheet is
  // dismissed before the next round.
  for (const int hours : kSubscriptionFrequencyHours) {
    SCOPED_TRACE(hours);
    view.frequencyHours = hours;
    publish();
    detail->frequencyRow()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(detail->frequencyRow(), Qt::Key_Space);
    h.settle();
    MovaroSheet* sheet = topSheet();
    ASSERT_EQ(sheet->title(), QStringLiteral("Update frequency"));
    const auto rows = sheet->findChildren<MovaroRow*>();
    const auto checked = std::find_if(rows.begin(), rows.end(), [](MovaroRow* row) { return row->trailing(); });
    ASSERT_NE(checked, rows.end());
    EXPECT_EQ(QApplication::focusWidget(), *checked);
    sheet->dismiss();
    h.settle();
  }
}

TEST_F(DetailTest, UpdateRowWhileUpdating) {
  // The first tap asks for a refresh. Once the view says updating, the row reads Updating… and a
  // second tap makes no further call.
  detail->updateRow()->tap();
  EXPECT_EQ(h.engine.callCount(QStringLiteral("refreshSubscription")), 1);
  view.updating = true;
  publish();
  EXPECT_EQ(detail->updateRow()->title(), QStringLiteral("Updating…"));
  detail->updateRow()->tap();
  EXPECT_EQ(h.engine.callCount(QStringLiteral("refreshSubscription")), 1);
  // Completes the refresh the fake engine is holding before teardown.
  h.engine.completeRefresh();
  h.settle();
}

TEST_F(DetailTest, RemovalCancelledAndConfirmed) {
  MovaroSheet* detailSheet = topSheet();
  detail->removeRow()->tap();
  h.settle();
  MovaroSheet* confirm = topSheet();
  ASSERT_NE(confirm, detailSheet);
  // The confirmation has two buttons: index 0 confirms and index 1 cancels.
  auto buttons = confirm->content()->findChildren<MovaroButton*>();
  ASSERT_EQ(buttons.size(), 2);
  buttons[1]->click();  // cancel
  h.settle();
  EXPECT_FALSE(detailSheet->isClosed());
  EXPECT_EQ(h.engine.callCount(QStringLiteral("removeSubscription")), 0);

  detail->removeRow()->tap();
  h.settle();
  topSheet()->content()->findChildren<MovaroButton*>()[0]->click();
  h.settle();
  EXPECT_TRUE(h.engine.calls().contains(QStringLiteral("removeSubscription(s0)")));
  // Both the confirmation and the detail sheet are gone.
  EXPECT_EQ(topSheet(), nullptr);
}

}  // namespace
}  // namespace movaro
