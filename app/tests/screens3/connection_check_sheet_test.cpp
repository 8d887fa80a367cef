/*
 * Widget tests of the connection-check sheet on a screen harness whose engine returns scripted
 * check streams. Opening the sheet shows an intro and starts nothing; the button starts one
 * stream, and tests feed it reports. The view maps row states to its own English texts, translates
 * the core's Chinese details through the core text table, and adds the proxy row only for a
 * finished report. Checking again or closing abandons the old stream, and several tests save
 * screenshots of the window.
 */
#include "pages/connection_check_sheet.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include "core/async/detach.h"
#include "l10n/l10n.h"
#include "screen_harness.h"
#include "screenshot.h"
#include "ui/movaro_button.h"
#include "ui/movaro_card.h"
#include "ui/movaro_row.h"
#include "ui/movaro_sheet.h"
#include "ui/movaro_text.h"

namespace movaro {
namespace {

using test::ScreenHarness;

// The detail defaults to empty, which suits states such as waiting that carry no sentence.
CheckRow rowOf(CheckRowState state, QString detail = {}) { return CheckRow{state, std::move(detail)}; }

// Every report built here is in the connected phase; `pending` marks a report the engine has not
// finished.
ConnectionCheckReport reportOf(CheckRow net, CheckRow sub, CheckRow node, CheckRow proxy, bool pending = false) {
  ConnectionCheckReport report;
  report.localNetwork = std::move(net);
  report.subscriptions = std::move(sub);
  report.currentNode = std::move(node);
  report.proxy = std::move(proxy);
  report.phase = CheckPhase::connected;
  report.pending = pending;
  return report;
}

// A finished report with the core's Chinese sentences (translated by the core text table).
ConnectionCheckReport finishedReport() {
  // Only the subscription row is a warning; the other three passed, which gives a finished report
  // with one notice.
  return reportOf(rowOf(CheckRowState::passed, QStringLiteral("正常")),
                  rowOf(CheckRowState::warning, QStringLiteral("即将到期 · 2026-12-16")),
                  rowOf(CheckRowState::passed, QStringLiteral("正常")),
                  rowOf(CheckRowState::passed, QStringLiteral("正常")));
}

class ConnectionCheckSheetTest : public ::testing::Test {
 protected:
  // Scripting the checks makes every runConnectionCheck call return a stream, recorded in
  // connectionChecks(). The window size matches the LayoutProfile passed in open().
  ConnectionCheckSheetTest() {
    h.engine.scriptConnectionChecks();
    h.window.resize(1040, 800);
    h.window.show();
    h.settle();
  }
  void open() {
    // The show call is detached rather than awaited, so the sheet is found with findChild after
    // settling.
    detach(showConnectionCheck(&h.window, *h.controller, LayoutProfile{MovaroPlatform::macos, 1040, 800}));
    h.settle();
    sheet = h.window.findChild<MovaroSheet*>();
    ASSERT_NE(sheet, nullptr);
    view = sheet->findChild<ConnectionCheckView*>();
    ASSERT_NE(view, nullptr);
  }
  void press() {
    QTest::mouseClick(view->button(), Qt::LeftButton);
    h.settle();
  }
  // Streams are indexed in the order the checks were started: 0 is the first press.
  std::shared_ptr<test::ScriptedConnectionCheck> check(int i) { return h.engine.connectionChecks().at(i); }
  // The three fixed rows are always read, and the proxy row only when it exists. A result of
  // length 3 or 4 therefore also tells whether the proxy row was shown.
  QStringList values() const {
    QStringList out;
    for (MovaroRow* row : {view->networkRow(), view->subscriptionRow(), view->serverRow()}) out << *row->value();
    if (view->proxyRow()) out << *view->proxyRow()->value();
    return out;
  }

  ScreenHarness h;
  MovaroSheet* sheet = nullptr;
  ConnectionCheckView* view = nullptr;
};

TEST_F(ConnectionCheckSheetTest, IntroRunsNothingUntilTheButton) {
  open();
  EXPECT_EQ(sheet->title(), QStringLiteral("Connection Check"));
  EXPECT_EQ(view->headline()->text(), QStringLiteral("Having trouble connecting? Run a check"));
  EXPECT_EQ(view->promise()->text(), QStringLiteral("Runs only when you tap, and never switches servers on its own."));
  EXPECT_EQ(values(), QStringList({"Not checked", "Not checked", "Not checked"}));
  EXPECT_EQ(view->proxyRow(), nullptr);
  EXPECT_EQ(view->button()->text(), QStringLiteral("Start Check"));
  EXPECT_TRUE(view->button()->isEnabled());
  EXPECT_EQ(h.engine.callCount(QStringLiteral("runConnectionCheck")), 0);
  test::saveScreenshot(h.window, QStringLiteral("check-intro"));
}

// Before any engine report every row reads Checking…. After the feed, the engine's running detail
// is replaced by the view's Checking… text, a skipped row shows its translated detail, and a
// waiting proxy adds no row.
TEST_F(ConnectionCheckSheetTest, MidRunShowsSettledRowsTranslatedAndDisablesTheButton) {
  open();
  press();
  ASSERT_EQ(h.engine.connectionChecks().size(), 1u);
  EXPECT_TRUE(check(0)->listened());
  // The starting report: every row checking, before any report of the engine.
  EXPECT_EQ(view->headline()->text(), QStringLiteral("Checking your connection"));
  EXPECT_EQ(values(), QStringList({"Checking…", "Checking…", "Checking…"}));
  EXPECT_FALSE(view->button()->isEnabled());
  EXPECT_EQ(view->button()->text(), QStringLiteral("Checking…"));

  // The engine's own running text is never shown; a skipped row is settled.
  check(0)->feed(reportOf(rowOf(CheckRowState::passed, QStringLiteral("正常")),
                          rowOf(CheckRowState::running, QStringLiteral("正在检查订阅")),
                          rowOf(CheckRowState::skipped, QStringLiteral("先解决网络问题")), rowOf(CheckRowState::waiting),
                          true));
  h.settle();
  EXPECT_EQ(values(), QStringList({"OK", "Checking…", "Fix the network problem first"}));
  EXPECT_EQ(view->proxyRow(), nullptr);
  EXPECT_FALSE(view->button()->isEnabled());
  test::saveScreenshot(h.window, QStringLiteral("check-running"));
}

// With `pending` still true, the report is not finished even though every row has settled, so no
// proxy row appears yet.
TEST_F(ConnectionCheckSheetTest, ProxyRowOnlyWhenTheWholeReportIsFinished) {
  open();
  press();
  // All rows settled but still pending: not finished.
  auto pending = finishedReport();
  pending.pending = true;
  check(0)->feed(pending);
  h.settle();
  EXPECT_EQ(view->proxyRow(), nullptr);
  EXPECT_EQ(view->headline()->text(), QStringLiteral("Checking your connection"));

  check(0)->feed(finishedReport());
  h.settle();
  ASSERT_NE(view->proxyRow(), nullptr);
  EXPECT_TRUE(view->proxyRow()->isVisible());
  // The expected text comes from the same core text table, and the next line checks that the
  // Chinese original is no longer shown.
  EXPECT_EQ(values(), QStringList({"OK", l10n::MovaroL10n::coreText(view, QStringLiteral("即将到期 · 2026-12-16")), "OK", "OK"}));
  EXPECT_FALSE(values().at(1).contains(QStringLiteral("即将到期")));
  EXPECT_EQ(view->headline()->text(), l10n::MovaroL10n::coreText(view, finishedReport().summary()));
  EXPECT_NE(view->headline()->text(), finishedReport().summary());
  EXPECT_EQ(view->button()->text(), QStringLiteral("Check Again"));
  EXPECT_TRUE(view->button()->isEnabled());
  EXPECT_TRUE(view->card()->accessibleDescription().contains(QStringLiteral("Proxy connection")));
  test::saveScreenshot(h.window, QStringLiteral("check-done"));
}

// Space activates the button. The second press opens a second stream, abandons the first and
// resets the rows before any new report arrives.
TEST_F(ConnectionCheckSheetTest, CheckAgainReplacesTheReportAtOnceAndEndsTheOldStream) {
  open();
  press();
  check(0)->feed(finishedReport());
  h.settle();
  // Keyboard: the button takes Space.
  view->button()->setFocus();
  QTest::keyClick(view->button(), Qt::Key_Space);
  h.settle();
  ASSERT_EQ(h.engine.connectionChecks().size(), 2u);
  EXPECT_TRUE(check(0)->abandoned());
  EXPECT_TRUE(check(1)->listened());
  EXPECT_EQ(values(), QStringList({"Checking…", "Checking…", "Checking…"}));
  EXPECT_EQ(view->proxyRow(), nullptr);
  // A late report of the old run reaches nobody.
  EXPECT_FALSE(check(0)->feed(finishedReport()));
}

// Escape closes the sheet and destroys the view, as the QPointer shows, and the open stream is
// abandoned, so its feed reaches nobody.
TEST_F(ConnectionCheckSheetTest, ClosingMidRunEndsTheStream) {
  open();
  press();
  QPointer<ConnectionCheckView> closing(view);
  QTest::keyClick(sheet, Qt::Key_Escape);
  h.settle();
  EXPECT_TRUE(closing.isNull());
  EXPECT_TRUE(check(0)->abandoned());
  EXPECT_FALSE(check(0)->feed(finishedReport()));
  // Opening again starts from the intro.
  open();
  EXPECT_EQ(view->headline()->text(), QStringLiteral("Having trouble connecting? Run a check"));
}

// The theme is toggled light, dark, light. The headline stays the same and no second check is
// started.
TEST_F(ConnectionCheckSheetTest, ControllerNotificationsCostTheSheetNothing) {
  open();
  press();
  const QString before = view->headline()->text();
  for (int i = 0; i < 3; ++i) h.controller->setThemeMode(i % 2 ? Appearance::dark : Appearance::light);
  h.settle();
  EXPECT_EQ(view->headline()->text(), before);
  EXPECT_EQ(h.engine.callCount(QStringLiteral("runConnectionCheck")), 1);
}

// A 120-character detail must wrap inside the sheet. The row's right edge stays within the
// surface, and the value is not elided and spans at least two lines.
TEST_F(ConnectionCheckSheetTest, LongRowTextsWrapInsideTheSheet) {
  open();
  press();
  const QString longName = QStringLiteral("当前线路：") + QString(120, QChar(u'线'));
  auto report = finishedReport();
  report.currentNode = rowOf(CheckRowState::failed, longName);
  check(0)->feed(report);
  h.settle();
  MovaroRow* row = view->serverRow();
  EXPECT_LE(row->mapTo(sheet->surface(), QPoint(row->width(), 0)).x(), sheet->surface()->width());
  EXPECT_FALSE(row->valueText()->isElided());
  EXPECT_GE(row->valueText()->height(), 2 * row->valueText()->fontMetrics().lineSpacing());
  test::saveScreenshot(h.window, QStringLiteral("check-long-row"));
}

class ConnectionCheckChineseTest : public ConnectionCheckSheetTest {};

// Under simplified Chinese the view's own texts are Chinese, and the core's detail sentence is
// shown as the core wrote it.
TEST_F(ConnectionCheckChineseTest, SimplifiedChineseTexts) {
  h.setLanguage(AppLanguage::simplifiedChinese);
  open();
  EXPECT_EQ(view->headline()->text(), QStringLiteral("遇到连接问题时，检查一下"));
  EXPECT_EQ(view->button()->text(), QStringLiteral("开始检查"));
  press();
  check(0)->feed(finishedReport());
  h.settle();
  EXPECT_EQ(view->button()->text(), QStringLiteral("重新检查"));
  EXPECT_EQ(*view->proxyRow()->value(), QStringLiteral("正常"));
  test::saveScreenshot(h.window, QStringLiteral("check-done-zh"));
}

}  // namespace
}  // namespace movaro
