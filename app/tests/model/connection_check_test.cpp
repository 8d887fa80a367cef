/*
 * Checks how a connection check report picks its summary line from the phase and its four rows,
 * when a report counts as finished, and how a CheckRow prints, compares and hashes. Rows are built
 * by one helper that varies only state, advice and priority.
 */
#include "core/model/connection_check.h"

#include <QList>
#include <gtest/gtest.h>

namespace movaro {
namespace {

// Detail "d" and code "c" are fixed; priority defaults to 0 and compact detail to none, so rows
// differ only where a case sets them.
CheckRow row(CheckRowState state, std::optional<QString> advice = std::nullopt, int priority = 0) {
  return CheckRow{state, QStringLiteral("d"), std::move(advice), priority, QStringLiteral("c"), std::nullopt};
}

const CheckRow kPassed = row(CheckRowState::passed);

TEST(ConnectionCheckReport, Summary) {
  using S = CheckRowState;
  struct Case {
    const char* name;
    CheckPhase phase;
    QList<CheckRow> rows;
    QString summary;
  };
  // Among failed or warning rows with non-empty advice, the lowest priority wins and ties go to
  // the earlier row; with no such row the text depends on the phase: all passed gives a connected
  // or a ready-to-connect line, connecting gives a connecting line, and a skipped row or
  // disconnecting falls back to the generic line.
  const QList<Case> cases = {
      {"failed without advice, warning with advice", CheckPhase::connected,
       {row(S::failed, std::nullopt, 10), row(S::warning, QStringLiteral("W"), 70), kPassed, kPassed},
       QStringLiteral("W")},
      {"same priority: earlier slot", CheckPhase::disconnected,
       {kPassed, row(S::failed, QStringLiteral("first"), 30), row(S::failed, QStringLiteral("second"), 30), kPassed},
       QStringLiteral("first")},
      {"lower priority wins", CheckPhase::connected,
       {kPassed, kPassed, row(S::failed, QStringLiteral("node"), 40), row(S::warning, QStringLiteral("clock"), 80)},
       QStringLiteral("node")},
      {"priority beats position", CheckPhase::connected,
       {row(S::warning, QStringLiteral("late"), 80), kPassed, kPassed, row(S::failed, QStringLiteral("early"), 20)},
       QStringLiteral("early")},
      {"empty advice counts as none", CheckPhase::connected,
       {row(S::failed, QString(), 10), kPassed, kPassed, kPassed}, QStringLiteral("可以先检查这些地方")},
      {"all passed while connected", CheckPhase::connected, {kPassed, kPassed, kPassed, kPassed},
       QStringLiteral("当前连接状态正常")},
      {"all passed while disconnected", CheckPhase::disconnected, {kPassed, kPassed, kPassed, kPassed},
       QStringLiteral("没发现问题，可以连接")},
      {"all passed after a failure", CheckPhase::failed, {kPassed, kPassed, kPassed, kPassed},
       QStringLiteral("没发现问题，可以连接")},
      {"connected with a skipped row", CheckPhase::connected, {kPassed, row(S::skipped), kPassed, kPassed},
       QStringLiteral("可以先检查这些地方")},
      {"connecting", CheckPhase::connecting, {row(S::skipped), kPassed, row(S::skipped), kPassed},
       QStringLiteral("正在连接，连上后可以再检查一次")},
      {"disconnecting", CheckPhase::disconnecting, {kPassed, kPassed, kPassed, kPassed},
       QStringLiteral("可以先检查这些地方")},
      {"connecting with a failure keeps the advice", CheckPhase::connecting,
       {row(S::failed, QStringLiteral("A"), 10), kPassed, kPassed, kPassed}, QStringLiteral("A")},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnectionCheckReport::summarize(c.phase, c.rows), c.summary) << c.name;
}

// Aggregate order is the four rows, then phase, then pending; finished needs pending false and no
// row running or waiting.
TEST(ConnectionCheckReport, RowsFinishedAndSummary) {
  ConnectionCheckReport report{kPassed, kPassed, kPassed, kPassed, CheckPhase::connected, true};
  EXPECT_FALSE(report.finished());  // still pending
  report.pending = false;
  EXPECT_TRUE(report.finished());
  EXPECT_EQ(report.summary(), QStringLiteral("当前连接状态正常"));
  report.proxy = row(CheckRowState::running);
  EXPECT_FALSE(report.finished());
  report.proxy = row(CheckRowState::waiting);
  EXPECT_FALSE(report.finished());

  // rows() lists subscriptions second and proxy fourth, and row(slot) returns a reference to the
  // field itself.
  report.subscriptions.detail = QStringLiteral("subs");
  const QList<CheckRow> rows = report.rows();
  ASSERT_EQ(rows.size(), 4);
  EXPECT_EQ(rows[1].detail, QStringLiteral("subs"));
  EXPECT_EQ(rows[3].state, CheckRowState::waiting);
  EXPECT_EQ(&report.row(CheckSlot::proxy), &report.proxy);
}

// toString appends the code only when it is non-empty; equality and the hash also cover
// compactDetail.
TEST(CheckRow, TextFormAndEquality) {
  const CheckRow placeholder{CheckRowState::running, QStringLiteral("检查中…"), std::nullopt, 0, QString(), std::nullopt};
  EXPECT_EQ(placeholder.toString(), QStringLiteral("CheckRow(running, 检查中…)"));
  const CheckRow coded{CheckRowState::failed, QStringLiteral("没有网络"), QStringLiteral("a"), 10,
                       QStringLiteral("net.none"), std::nullopt};
  EXPECT_EQ(coded.toString(), QStringLiteral("CheckRow(failed, 没有网络, net.none)"));
  CheckRow other = coded;
  EXPECT_EQ(other, coded);
  EXPECT_EQ(qHash(other), qHash(coded));
  other.compactDetail = QStringLiteral("超时");
  EXPECT_NE(other, coded);
  EXPECT_EQ(toName(CheckSlot::currentNode), QStringLiteral("currentNode"));
  EXPECT_EQ(toName(CheckPhase::disconnecting), QStringLiteral("disconnecting"));
}

}  // namespace
}  // namespace movaro
