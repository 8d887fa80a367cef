/*
 * Checks the tray and notification models. TrayLabels is flattened into an ordered key/value wire
 * map that also drives its equality and hashing. The tests also cover tray enum names, tray
 * command and model equality, how NotificationTexts fills {name} and {date} placeholders, and
 * LocalNotice text forms, equality and hashing.
 */
#include "core/model/notification.h"
#include "core/model/tray.h"

#include <QSet>
#include <gtest/gtest.h>

namespace movaro {
namespace {

// Only some labels are set here, and the two menu items become prefixed keys in the wire map.
TrayLabels labels() {
  TrayLabels l;
  l.connect = QStringLiteral("连接");
  l.disconnect = QStringLiteral("断开");
  l.quit = QStringLiteral("退出");
  l.helperInstallPrompt = QStringLiteral("安装");
  l.menu = {{QStringLiteral("about"), QStringLiteral("关于")}, {QStringLiteral("hide"), QStringLiteral("隐藏")}};
  return l;
}

TEST(TrayLabels, WireMapOrderAndKeys) {
  const OrderedTextMap wire = labels().toWire();
  // Sixteen fixed keys come first in a set order, followed by one entry per menu item, so two
  // items make 18.
  ASSERT_EQ(wire.size(), 18);
  const QStringList keys = [&] {
    QStringList k;
    for (const auto& entry : wire) k << entry.first;
    return k;
  }();
  EXPECT_EQ(keys, (QStringList{"connect", "disconnect", "open", "subscriptions", "settings", "quit", "tooltip",
                               "statusRunning", "statusStarting", "statusStopping", "statusStopped", "statusUnknown",
                               "disconnectFailed", "closeHintTitle", "closeHintBody", "helperInstallPrompt",
                               "menu.about", "menu.hide"}));
  EXPECT_EQ(wire[0].second, QStringLiteral("连接"));
  // The last entry comes from the last menu item.
  EXPECT_EQ(wire[17].second, QStringLiteral("隐藏"));
}

TEST(TrayLabels, EqualityFollowsTheWireMap) {
  const TrayLabels a = labels();
  TrayLabels b = labels();
  EXPECT_EQ(a, b);
  EXPECT_EQ(qHash(a), qHash(b));

  // The menu's order does not matter to equality or the hash.
  b.menu = {a.menu[1], a.menu[0]};
  EXPECT_EQ(a, b);
  EXPECT_EQ(qHash(a), qHash(b));

  b = labels();
  b.menu[1].second = QStringLiteral("藏起来");
  // A changed menu text, or an extra item even with an empty text, makes the labels unequal.
  EXPECT_NE(a, b);

  b = labels();
  b.menu.append({QStringLiteral("extra"), QString()});
  EXPECT_NE(a, b);

  // Swapping two texts changes the wire map even though the same texts are present.
  b = labels();
  std::swap(b.connect, b.disconnect);
  EXPECT_NE(a, b);

  // Equal labels collapse into one set element.
  QSet<TrayLabels> set{a, labels()};
  EXPECT_EQ(set.size(), 1);
}

TEST(TrayRecords, NamesAndModel) {
  EXPECT_EQ(toName(TrayConnStatus::stopping), QStringLiteral("stopping"));
  EXPECT_EQ(trayPageFromName(QStringLiteral("subscriptions")), TrayPage::subscriptions);
  // Page names are exact, and rules is not a tray page.
  EXPECT_FALSE(trayPageFromName(QStringLiteral("rules")));
  const TrayCommand open = TrayOpen{TrayPage::settings};
  EXPECT_EQ(open, TrayCommand(TrayOpen{TrayPage::settings}));
  EXPECT_NE(open, TrayCommand(TrayToggle{}));
  const TrayModel model{TrayConnStatus::running, true, QStringLiteral("香港 01")};
  TrayModel other = model;
  EXPECT_EQ(model, other);
  other.node = QString();
  // Equality covers every model field, including the node name.
  EXPECT_NE(model, other);
}

TEST(NotificationTexts, Fill) {
  struct Case {
    QString templateText;
    std::optional<QString> name;
    std::optional<QString> date;
    QString result;
  };
  // Only exact lower-case {name} and {date} are replaced, at every occurrence. A missing value
  // leaves its placeholder, and near misses such as {Name} or an unclosed {name stay as written.
  const QList<Case> cases = {
      {QStringLiteral("{name} 将于 {date} 到期"), QStringLiteral("A"), QStringLiteral("2030-01-05"),
       QStringLiteral("A 将于 2030-01-05 到期")},
      {QStringLiteral("{name} 将于 {date} 到期"), std::nullopt, QStringLiteral("2030-01-05"),
       QStringLiteral("{name} 将于 2030-01-05 到期")},
      {QStringLiteral("{date}{date}"), std::nullopt, QStringLiteral("D"), QStringLiteral("DD")},
      {QStringLiteral("{Name} {other} {name"), QStringLiteral("A"), QStringLiteral("D"),
       QStringLiteral("{Name} {other} {name")},
      // Values are inserted literally, never read as further placeholders or escapes.
      {QStringLiteral("{name}: {date}"), QStringLiteral("{date} $1 \\1"), QStringLiteral("D"),
       QStringLiteral("{date} $1 \\1: D")},
  };
  for (const Case& c : cases) EXPECT_EQ(NotificationTexts::fill(c.templateText, c.name, c.date), c.result);
}

TEST(LocalNotice, TextFormAndEquality) {
  LocalNotice notice{QStringLiteral("tunnel.alert"), QStringLiteral("t"), QStringLiteral("b"),
                     QStringLiteral("tunnel.alert"), std::nullopt, std::nullopt};
  // Without a fire time the text says now; with one it prints the instant in ISO form with
  // milliseconds.
  EXPECT_EQ(notice.toString(), QStringLiteral("LocalNotice(tunnel.alert @ now)"));
  LocalNotice later = notice;
  later.fireAt = Instant::fromMillisSinceEpoch(1735689600123);
  EXPECT_TRUE(later.toString().startsWith(QStringLiteral("LocalNotice(tunnel.alert @ 2025-01-01T00:00:00.123")));
  EXPECT_NE(later, notice);
  // fireAt is part of both equality and the hash.
  EXPECT_NE(qHash(later), qHash(notice));
  EXPECT_EQ(toName(NotificationPermission::notDetermined), QStringLiteral("notDetermined"));
}

}  // namespace
}  // namespace movaro
