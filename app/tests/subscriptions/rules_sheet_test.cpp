/*
 * Tests for the rules sheet, driven through a screen harness with a fake engine. The fixture seeds
 * an engine state with two custom rules, publishes it, opens the rules sheet on a host widget and
 * finds the sheet's `RulesContent`. Each test edits its own `engineState` and calls `publish()` to
 * push it and let the screen catch up. It then checks rows, sections, notices and any open rule
 * editor, and the call strings the fake engine recorded. The sheet only asks the engine for
 * changes; what it shows follows the next published state, so tests mirror engine effects by hand.
 */
#include "pages/rules_sheet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include "core/model/failure.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "pages/save_notice.h"
#include "screen_harness.h"
#include "support/run_until_done.h"
#include "ui/movaro_button.h"
#include "ui/movaro_row.h"
#include "ui/movaro_segment.h"
#include "ui/movaro_sheet.h"
#include "ui/small_glyph.h"
#include "ui/movaro_text.h"

namespace movaro {
namespace {

using test::ScreenHarness;

// The single layout profile every test opens the rules sheet with.
const LayoutProfile kMac{MovaroPlatform::macos, 1040, 800};

// Opens the rules sheet once per test and closes every sheet again on teardown, so each test
// starts from two rules and custom rules as the source.
class RulesTest : public ::testing::Test {
 protected:
  RulesTest() {
    // Tests rely on this order: row 0 is the direct rule "r1" and row 1 is the proxy rule "r2".
    engineState.rules = {UserRule{QStringLiteral("r1"), QStringLiteral("example.com"), UserRuleAction::direct},
                         UserRule{QStringLiteral("r2"), QStringLiteral("*.example.org"), UserRuleAction::proxy}};
    // With the custom source the site section and its rule rows are built; with the system source
    // `siteSection()` is null.
    engineState.preferences.ruleSource = UserRuleSource::custom;
    // Published before the sheet opens, so its first build already shows both rules.
    h.engine.setState(engineState);
    auto* layout = new QVBoxLayout(&h.window);
    // The sheet is opened on this host, which sits in the window's layout so that it gets a size.
    host = new QWidget;
    layout->addWidget(host);
    h.window.resize(1040, 900);
    // Shown so that rows get real geometry and visibility, which several tests compare.
    h.window.show();
    // Kept in an optional so the destructor can move it out and run it to its end once the sheets
    // are dismissed.
    task.emplace(showRulesSheet(host, *h.controller, kMac));
    h.settle();
    // Null if the sheet built no `RulesContent`; tests that need it assert on it first.
    content = h.window.findChild<RulesContent*>();
  }
  ~RulesTest() override {
    // Dismisses every sheet still open, editors stacked over the rules sheet included, so that the
    // sheet task can finish; closed sheets are skipped.
    for (MovaroSheet* sheet : h.window.findChildren<MovaroSheet*>()) {
      if (!sheet->isClosed()) sheet->dismiss();
    }
    h.settle();
    // Waits for the task started by `showRulesSheet`, which would otherwise be dropped unfinished.
    test_support::runUntilDone(std::move(*task));
  }
  // The only way a test changes what the sheet shows: edits to `engineState` stay local until they
  // are published, and `settle()` lets the resulting updates run.
  void publish() {
    h.engine.setState(engineState);
    h.settle();
  }
  // Returns the rule editor inside the last open sheet that holds one, or null when no editor
  // sheet is open; tests use null to confirm that a save or delete closed the editor.
  RuleEditor* editor() {
    RuleEditor* last = nullptr;
    for (MovaroSheet* sheet : h.window.findChildren<MovaroSheet*>()) {
      if (!sheet->isClosed()) {
        if (auto* e = sheet->findChild<RuleEditor*>()) last = e;
      }
    }
    return last;
  }

  ScreenHarness h;
  // The test's copy of the engine state; each `publish()` sends it whole.
  EngineState engineState;
  QWidget* host;
  RulesContent* content;
  // Empty only if the fixture constructor fails before `showRulesSheet`.
  std::optional<QCoro::Task<>> task;
};

// Switching the source asks the engine only; the rows come back unchanged when the source returns
// to custom.
TEST_F(RulesTest, SourceSwitchKeepsTheRules) {
  ASSERT_NE(content, nullptr);
  ASSERT_NE(content->siteSection(), nullptr);
  ASSERT_EQ(content->ruleRows().size(), 2);
  EXPECT_EQ(content->ruleRows()[0]->title(), QStringLiteral("example.com"));
  EXPECT_EQ(content->ruleRows()[0]->value(), std::optional<QString>(QStringLiteral("Direct")));
  EXPECT_EQ(content->ruleRows()[1]->value(), std::optional<QString>(QStringLiteral("Proxy")));
  EXPECT_EQ(content->globalHint(), nullptr);

  // Cell 0 of the source choice stands for the system source, as the recorded call shows.
  content->sourceChoice()->cell(0)->click();
  EXPECT_TRUE(h.engine.calls().contains(QStringLiteral("setRuleSource(system)")));
  // The click changed nothing on screen yet; the test plays the engine's part and publishes the
  // new source.
  engineState.preferences.ruleSource = UserRuleSource::system;
  publish();
  EXPECT_EQ(content->siteSection(), nullptr);
  EXPECT_NE(content->systemSection(), nullptr);

  engineState.preferences.ruleSource = UserRuleSource::custom;
  // Custom rules under global routing keep both rows and add the hint that they apply only in
  // Smart mode.
  engineState.preferences.routingMode = RoutingMode::global;
  publish();
  ASSERT_EQ(content->ruleRows().size(), 2);
  ASSERT_NE(content->globalHint(), nullptr);
  EXPECT_EQ(content->globalHint()->text(), QStringLiteral("Rules apply in Smart mode"));
}

// The default row under the system source only shows a check at its right edge; clicking it calls
// nothing and opens no editor.
TEST_F(RulesTest, DefaultRowHasATrailingIconAndNoAction) {
  engineState.preferences.ruleSource = UserRuleSource::system;
  publish();
  ASSERT_NE(content->systemSection(), nullptr);
  MovaroRow* row = content->defaultRow();
  EXPECT_EQ(row->title(), QStringLiteral("Use Movaro’s default rules"));
  auto* icon = qobject_cast<SmallGlyph*>(row->trailing());
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->shape(), SmallGlyph::Shape::check);
  EXPECT_TRUE(icon->isVisible());
  // The check lies right of the title and still inside the row.
  EXPECT_GT(icon->x(), row->titleText()->geometry().right());
  EXPECT_LE(icon->geometry().right(), row->width());
  EXPECT_FALSE(row->isTappable());
  // Snapshot of the calls so far; the click must add none.
  const auto calls = h.engine.calls();
  QTest::mouseClick(row, Qt::LeftButton);
  h.settle();
  EXPECT_EQ(h.engine.calls(), calls);
  EXPECT_EQ(editor(), nullptr);
}

// Add, edit and delete through the editor, checking the call each sends and that the editor closes
// after a success.
TEST_F(RulesTest, EditorAddsEditsAndDeletes) {
  content->addRow()->tap();
  h.settle();
  ASSERT_NE(editor(), nullptr);
  // A new rule starts as Proxy and has no delete button.
  EXPECT_EQ(editor()->actionChoice()->value(), RuleAction::proxy);
  EXPECT_EQ(editor()->deleteButton(), nullptr);
  // Saving an empty domain shows the field message and sends nothing to the engine.
  editor()->saveButton()->click();
  ASSERT_NE(editor()->fieldError(), nullptr);
  EXPECT_EQ(editor()->fieldError()->text(), QStringLiteral("Enter a website domain, such as example.com or *.example.com"));
  EXPECT_EQ(h.engine.callCount(QStringLiteral("upsertRule")), 0);

  // The next `upsertRule` fails with `duplicateRule`. The engine's words are Chinese, yet the form
  // shows English text, so the shown message comes from the failure code in the interface
  // language.
  h.engine.failNext(QStringLiteral("upsertRule"),
                    MovaroFailure(FailureCode::duplicateRule, QStringLiteral("这个网站已经有一条规则")));
  editor()->domainField()->setText(QStringLiteral("example.com"));
  // Return in the domain field submits like the save button.
  QTest::keyClick(editor()->domainField(), Qt::Key_Return);
  ASSERT_NE(editor()->formError(), nullptr);
  EXPECT_EQ(editor()->formError()->text(), QStringLiteral("This website already has a rule"));

  editor()->domainField()->setText(QStringLiteral("news.example.net"));
  // Cell 1 is Direct, as the recorded `upsertRule(direct, ...)` shows.
  editor()->actionChoice()->cell(1)->click();
  editor()->saveButton()->click();
  h.settle();
  EXPECT_TRUE(h.engine.calls().contains(QStringLiteral("upsertRule(direct, news.example.net, <none>)"))) << h.engine.calls().join(u';').toStdString();
  EXPECT_EQ(editor(), nullptr);

  // Row 1 is "r2"; saving it unchanged still sends an upsert carrying its id.
  content->ruleRows()[1]->tap();
  h.settle();
  ASSERT_NE(editor(), nullptr);
  EXPECT_EQ(editor()->domainField()->text(), QStringLiteral("*.example.org"));
  editor()->saveButton()->click();
  h.settle();
  EXPECT_TRUE(h.engine.calls().contains(QStringLiteral("upsertRule(proxy, *.example.org, r2)")));

  content->ruleRows()[0]->tap();
  h.settle();
  ASSERT_NE(editor()->deleteButton(), nullptr);
  editor()->deleteButton()->click();
  h.settle();
  EXPECT_TRUE(h.engine.calls().contains(QStringLiteral("removeRule(r1)")));
  EXPECT_EQ(editor(), nullptr);
  // The engine fake does not change the rules itself, so the test removes "r1" and publishes.
  engineState.rules.removeFirst();
  publish();
  ASSERT_EQ(content->ruleRows().size(), 1);
  EXPECT_EQ(content->ruleRows()[0]->title(), QStringLiteral("*.example.org"));
}

// A rule that could not be saved is told in the rules sheet, in the interface language, with the
// reason; the line goes once the rules are saved.
TEST_F(RulesTest, ARuleThatCouldNotBeSavedIsToldInTheSheet) {
  // The save notice exists from the start but stays hidden while nothing is unsaved.
  ASSERT_NE(content, nullptr);
  ASSERT_NE(content->saveNotice(), nullptr);
  EXPECT_TRUE(content->saveNotice()->isHidden());
  struct Case {
    AppLanguage language;
    StorageFailure failure;
    QString text;
    // Left out in most cases, which publishes no stored-state notice.
    std::optional<StoredStateNotice> stored{};
  };
  // While subscriptions and rules set aside for a refused key wait, the line says they come back.
  StoredStateNotice waiting{StateLoadStatus::unreadable, QStringLiteral("/s/state.json.enc.unreadable-1"), true, false};
  // A refused key adds the second paragraph about set-aside data to the English keyUnavailable
  // case.
  waiting.keyRefused = true;
  StoredStateNotice waitingBeside{StateLoadStatus::ok, {}, false, false};
  // An earlier file beside an otherwise readable state also adds that paragraph, shown in the
  // German case.
  waitingBeside.earlierFile = QStringLiteral("/s/state.json.enc.unreadable-1");
  StoredStateNotice readBack{StateLoadStatus::ok, {}, false, false};
  // Once the data has been read back, keyUnavailable shows only the first paragraph.
  readBack.readBack = true;
  // Each storage failure kind maps to a fixed sentence per language; for `other`, the store's own
  // text never appears on screen.
  const QList<Case> cases = {
      {AppLanguage::english, {StorageFailureKind::keyUnavailable, {}},
       QStringLiteral("Not saved: the keychain did not hand out the key. Movaro keeps the change on screen and tries "
                      "again; if Movaro quits before it could be saved, the change is lost.\nYour subscriptions and "
                      "rules from before the keychain refused the key are kept aside; Movaro reads them back as soon "
                      "as the keychain hands out their key."),
       waiting},
      {AppLanguage::german, {StorageFailureKind::keyUnavailable, {}},
       QStringLiteral("Nicht gespeichert: Der Schlüsselbund hat den Schlüssel nicht herausgegeben. Movaro behält die "
                      "Änderung auf dem Bildschirm und versucht es erneut; wird Movaro beendet, bevor sie gespeichert "
                      "werden konnte, geht die Änderung verloren.\nDeine Abonnements und Regeln aus der Zeit, bevor "
                      "der Schlüsselbund den Schlüssel verweigerte, liegen beiseitegelegt bereit; Movaro liest sie "
                      "wieder ein, sobald der Schlüsselbund ihren Schlüssel herausgibt."),
       waitingBeside},
      {AppLanguage::english, {StorageFailureKind::keyUnavailable, {}},
       QStringLiteral("Not saved: the keychain did not hand out the key. Movaro keeps the change on screen and tries "
                      "again; if Movaro quits before it could be saved, the change is lost."),
       readBack},
      {AppLanguage::english, {StorageFailureKind::diskFull, {}},
       QStringLiteral("Not saved: the disk is full. Movaro keeps the change on screen and tries again; "
                      "if Movaro quits before it could be saved, the change is lost.")},
      {AppLanguage::german, {StorageFailureKind::diskFull, {}},
       QStringLiteral("Nicht gespeichert: das Laufwerk ist voll. Movaro behält die Änderung auf dem Bildschirm und "
                      "versucht es erneut; wird Movaro beendet, bevor sie gespeichert werden konnte, geht die "
                      "Änderung verloren.")},
      {AppLanguage::simplifiedChinese, {StorageFailureKind::diskFull, {}},
       QStringLiteral("未保存：磁盘空间不够。沐岚会保留屏幕上的这次修改，并稍后再试着保存；如果在保存成功之前退出沐岚，"
                      "这次修改就会丢失。")},
      {AppLanguage::english, {StorageFailureKind::denied, {}},
       QStringLiteral("Not saved: no write permission. Movaro keeps the change on screen and tries again; "
                      "if Movaro quits before it could be saved, the change is lost.")},
      {AppLanguage::english, {StorageFailureKind::keyLocked, {}},
       QStringLiteral("Not saved: the keychain is locked. Movaro keeps the change on screen and tries again; "
                      "if Movaro quits before it could be saved, the change is lost.")},
      // The store's own words and type names stay in the log.
      {AppLanguage::english, {StorageFailureKind::other, QStringLiteral("Input/output error")},
       QStringLiteral("Not saved: the file could not be written. Movaro keeps the change on screen and tries again; "
                      "if Movaro quits before it could be saved, the change is lost.")},
      {AppLanguage::german, {StorageFailureKind::other, QStringLiteral("无法创建目录 /s")},
       QStringLiteral("Nicht gespeichert: die Datei konnte nicht geschrieben werden. Movaro behält die Änderung auf "
                      "dem Bildschirm und versucht es erneut; wird Movaro beendet, bevor sie gespeichert werden "
                      "konnte, geht die Änderung verloren.")},
      {AppLanguage::english, {StorageFailureKind::other, QStringLiteral("SecureKeyStoreException")},
       QStringLiteral("Not saved: the file could not be written. Movaro keeps the change on screen and tries again; "
                      "if Movaro quits before it could be saved, the change is lost.")},
      {AppLanguage::english, {StorageFailureKind::writesOff, {}},
       QStringLiteral("Not saved: the saved data was not read at start, so nothing is saved until Movaro restarts. "
                      "Changes made now are lost when it quits.")},
  };
  // Language, failure and stored notice are set anew for every case, so no case inherits the
  // previous one's notice.
  for (const Case& c : cases) {
    h.setLanguage(c.language);
    engineState.unsaved = c.failure;
    engineState.storedState = c.stored;
    publish();
    EXPECT_FALSE(content->saveNotice()->isHidden());
    EXPECT_EQ(content->saveNotice()->text(), c.text);
  }
  // Clearing the failure hides the notice again.
  engineState.unsaved.reset();
  publish();
  EXPECT_TRUE(content->saveNotice()->isHidden());
}

TEST_F(RulesTest, TheKeyboardAloneAddsRulesOneAfterAnother) {
  // Return on the Add Rule row, type, Return: as a person at the keyboard does, again and again.
  QApplication::setActiveWindow(&h.window);
  content->addRow()->setFocus(Qt::TabFocusReason);
  const QStringList domains{QStringLiteral("one.example.net"), QStringLiteral("two.example.net"),
                            QStringLiteral("three.example.net")};
  for (const QString& domain : domains) {
    SCOPED_TRACE(domain.toStdString());
    // After each save the keyboard must be back on the Add Rule row, so the next Return opens a
    // new editor.
    ASSERT_EQ(QApplication::focusWidget(), content->addRow());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    h.settle();
    ASSERT_NE(editor(), nullptr);
    // An opened editor puts the keyboard in the domain field, so typing goes straight into it.
    EXPECT_EQ(QApplication::focusWidget(), editor()->domainField());
    QTest::keyClicks(QApplication::focusWidget(), domain);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    h.settle();
    EXPECT_TRUE(h.engine.calls().contains(QStringLiteral("upsertRule(proxy, %1, <none>)").arg(domain)))
        << h.engine.calls().join(u';').toStdString();
    EXPECT_EQ(editor(), nullptr);
  }
  // One upsert per domain, no repeats from the Return presses.
  EXPECT_EQ(h.engine.callCount(QStringLiteral("upsertRule")), domains.size());
}

// Builds a rule that defaults to Proxy, as the row checks expect.
UserRule userRule(const QString& id, const QString& domain, UserRuleAction action = UserRuleAction::proxy) {
  return UserRule{id, domain, action};
}

// The focusable rows of `content` in Tab order.
QList<QWidget*> rowsInTabOrder(RulesContent* content) {
  QList<QWidget*> out;
  QWidget* w = content;
  do {
    if (qobject_cast<MovaroRow*>(w) && content->isAncestorOf(w) && w->focusPolicy() != Qt::NoFocus) out.append(w);
    w = w->nextInFocusChain();
  } while (w != content);
  return out;
}

// States that leave the rules alone do not touch their rows: the same widgets, in the same places.
TEST_F(RulesTest, AStateChangeLeavesTheRuleRowsInPlace) {
  // Adds "r3" to "r40", making 40 rules.
  for (int i = 3; i <= 40; ++i) {
    engineState.rules.append(userRule(QStringLiteral("r%1").arg(i), QStringLiteral("site%1.example.net").arg(i)));
  }
  publish();
  ASSERT_EQ(content->ruleRows().size(), 40);
  const QList<MovaroRow*> rows = content->ruleRows();
  QList<QPointer<MovaroRow>> watched;
  QList<QRect> places;
  for (MovaroRow* row : rows) {
    watched.append(row);
    places.append(row->geometry());
  }
  // Each change leaves the rules as they are; they are applied one after another onto the same
  // state.
  const std::function<void(EngineState&)> changes[] = {
      [](EngineState& s) { s.phase = DisplayPhase::connected; },
      [](EngineState& s) { s.failureText = QStringLiteral("The node did not answer"); },
      [](EngineState& s) { s.automaticSelection = !s.automaticSelection; },
      [](EngineState& s) { s.unsaved = StorageFailure{StorageFailureKind::diskFull, {}}; },
      [](EngineState& s) { s.unsaved.reset(); },
  };
  for (const auto& change : changes) {
    change(engineState);
    publish();
    // Traffic is published too, so that traffic updates are also shown to leave the rows alone.
    h.engine.publishTraffic(TrafficSeries{}.append(TrafficSample{.up = 1000, .down = 20000}));
    h.settle();
    EXPECT_EQ(content->ruleRows(), rows);
    for (qsizetype i = 0; i < watched.size(); ++i) {
      // A null pointer would mean the row was deleted and rebuilt.
      ASSERT_FALSE(watched[i].isNull()) << i;
      EXPECT_EQ(watched[i]->geometry(), places[i]) << i;
    }
  }
}

// A change of the rules makes rows only for new rules, changes the rows of edited ones in place,
// removes the rows of removed ones, and shows the list in the engine's order, on screen and for Tab.
TEST_F(RulesTest, ARuleChangeRebuildsOnlyWhatChanged) {
  // Rule "b" is Direct and the others Proxy, so action edits and moves change the shown values.
  const QList<UserRule> start{userRule("a", "a.example.com"), userRule("b", "b.example.com", UserRuleAction::direct),
                              userRule("c", "c.example.com"), userRule("d", "d.example.com")};
  struct Case {
    const char* name;
    QList<UserRule> next;
    // Ids absent from `start`; every other row must be the same widget as before.
    QStringList madeFor;  // ids whose rows are new
  };
  const QList<Case> cases{
      {"added at the end", {start[0], start[1], start[2], start[3], userRule("e", "e.example.com")}, {"e"}},
      {"added first", {userRule("e", "e.example.com"), start[0], start[1], start[2], start[3]}, {"e"}},
      {"added between",
       {start[0], start[1], userRule("e", "e.example.com", UserRuleAction::direct), start[2], start[3]},
       {"e"}},
      {"removed", {start[0], start[2], start[3]}, {}},
      {"domain edited", {start[0], userRule("b", "bee.example.com", UserRuleAction::direct), start[2], start[3]}, {}},
      {"action edited", {start[0], start[1], userRule("c", "c.example.com", UserRuleAction::direct), start[3]}, {}},
      {"moved", {start[3], start[0], start[1], start[2]}, {}},
      {"reversed", {start[3], start[2], start[1], start[0]}, {}},
      {"all removed", {}, {}},
      {"replaced", {userRule("x", "x.example.com"), userRule("y", "y.example.com")}, {"x", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from `start` again, so the cases do not depend on each other.
    engineState.rules = start;
    publish();
    QHash<QString, QPointer<MovaroRow>> before;
    // Maps each starting id to its row; the QPointer goes null if that row is deleted.
    for (qsizetype i = 0; i < start.size(); ++i) before.insert(start[i].id, content->ruleRows()[i]);

    engineState.rules = c.next;
    publish();
    const QList<MovaroRow*> rows = content->ruleRows();
    ASSERT_EQ(rows.size(), c.next.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
      const UserRule& rule = c.next[i];
      EXPECT_EQ(rows[i]->title(), rule.domain) << i;
      const QString action = rule.action == UserRuleAction::direct ? QStringLiteral("Direct") : QStringLiteral("Proxy");
      EXPECT_EQ(rows[i]->value(), std::optional<QString>(action)) << i;
      EXPECT_TRUE(rows[i]->isVisible()) << i;
      if (i > 0) {
        // Rows stack from top to bottom in the engine's order.
        EXPECT_GT(rows[i]->mapTo(content, QPoint()).y(), rows[i - 1]->mapTo(content, QPoint()).y()) << i;
      }
      if (c.madeFor.contains(rule.id)) {
        EXPECT_FALSE(before.contains(rule.id)) << i;
      } else {
        // Same widget as before, even when its domain, action or place changed.
        EXPECT_EQ(rows[i], before.value(rule.id).data()) << i;
      }
    }
    for (const UserRule& old : start) {
      const bool stays = std::any_of(c.next.begin(), c.next.end(), [&](const UserRule& r) { return r.id == old.id; });
      // A row is deleted exactly when its rule is gone from the new list.
      EXPECT_EQ(before.value(old.id).isNull(), !stays) << old.id.toStdString();
    }
    // The Add Rule row stays below the last rule, and below 0 when no rule is left.
    EXPECT_GT(content->addRow()->mapTo(content, QPoint()).y(),
              rows.isEmpty() ? 0 : rows.last()->mapTo(content, QPoint()).y());
    QList<QWidget*> expectedTab(rows.begin(), rows.end());
    expectedTab.append(content->addRow());
    // Tab visits the rules in list order, then the Add Rule row.
    EXPECT_EQ(rowsInTabOrder(content), expectedTab);
  }
}

// An edited row opens the editor with what it now shows.
TEST_F(RulesTest, AnEditedRowEditsTheRuleItShows) {
  MovaroRow* row = content->ruleRows()[1];
  engineState.rules[1] = userRule("r2", "*.example.net", UserRuleAction::direct);
  publish();
  // The edit reuses row 1, so the test can tap the same widget.
  ASSERT_EQ(content->ruleRows()[1], row);
  row->tap();
  h.settle();
  ASSERT_NE(editor(), nullptr);
  // The editor takes the rule as now published, not as it was when the row was built.
  EXPECT_EQ(editor()->domainField()->text(), QStringLiteral("*.example.net"));
  EXPECT_EQ(editor()->actionChoice()->value(), RuleAction::direct);
}

// Deleting the rule whose row had the keyboard leaves the keyboard on the row now in its place.
TEST_F(RulesTest, TheKeyboardStaysInTheListWhenItsRowGoes) {
  // Three rules, so the removals below hit the middle row, then the last, then all.
  engineState.rules.append(userRule("r3", "three.example.net"));
  publish();
  QApplication::setActiveWindow(&h.window);
  MovaroRow* second = content->ruleRows()[1];
  MovaroRow* third = content->ruleRows()[2];
  second->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), second);
  engineState.rules.removeAt(1);
  publish();
  // Removing the focused middle row moves the keyboard to the row now in its place.
  EXPECT_EQ(QApplication::focusWidget(), third);
  engineState.rules.removeAt(1);
  publish();
  // Removing the focused last row moves the keyboard to the new last row.
  EXPECT_EQ(QApplication::focusWidget(), content->ruleRows().last());
  engineState.rules.clear();
  publish();
  // With no rules left the keyboard lands on the Add Rule row.
  EXPECT_EQ(QApplication::focusWidget(), content->addRow());
}

// In a list taller than the view the keys move the keyboard from rule to rule, never the view
// alone: after each key the row it is on lies in sight, and Return opens the rule of that row.
TEST_F(RulesTest, TheKeysMoveTheFocusAlongALongListAndKeepItInSight) {
  // Rules "r3" to "r60": 60 rule rows, plus the Add Rule row gives 61.
  for (int i = 3; i <= 60; ++i) {
    engineState.rules.append(userRule(QStringLiteral("r%1").arg(i), QStringLiteral("site%1.example.net").arg(i)));
  }
  publish();
  QApplication::setActiveWindow(&h.window);
  QScrollArea* scroll = MovaroSheet::enclosing(content)->scrollArea();
  QWidget* view = scroll->viewport();
  QList<QWidget*> rows(content->ruleRows().begin(), content->ruleRows().end());
  rows.append(content->addRow());
  ASSERT_EQ(rows.size(), 61);
  // More than three views tall, so each Page step moves by less than the whole list.
  ASSERT_GT(content->height(), 3 * view->height());
  const int last = static_cast<int>(rows.size()) - 1;
  // -1 when the keyboard is on no row of the list.
  const auto at = [&] { return static_cast<int>(rows.indexOf(QApplication::focusWidget())); };
  // The height from the top of one row to the bottom of another.
  const auto span = [&](int top, int bottom) {
    return rows[bottom]->mapTo(content, QPoint(0, rows[bottom]->height())).y() - rows[top]->mapTo(content, QPoint(0, 0)).y();
  };
  const auto inSight = [&](int row) {
    // True only when the whole row lies within the viewport, not just part of it.
    return view->rect().contains(QRect(rows[row]->mapTo(view, QPoint(0, 0)), rows[row]->size()));
  };

  struct Step {
    const char* name;
    Qt::Key key;
    int times;
    // Empty means a Page step, checked by height rather than by a fixed row.
    std::function<int(int from)> to;  // none: a page down from `from`
  };
  const auto page = std::function<int(int)>();
  // From row 0: Down 20 times reaches 20, Up 3 times 17, then two pages down, End to 60, and so
  // on; the last row, the first row and paging from the first row hold their ends.
  const Step steps[] = {
      {"Down", Qt::Key_Down, 20, [](int from) { return from + 1; }},
      {"Up", Qt::Key_Up, 3, [](int from) { return from - 1; }},
      {"Page Down", Qt::Key_PageDown, 2, page},
      {"End", Qt::Key_End, 1, [&](int) { return last; }},
      {"Down on the last row", Qt::Key_Down, 1, [](int from) { return from; }},
      {"Page Up", Qt::Key_PageUp, 2, {}},
      {"Home", Qt::Key_Home, 1, [](int) { return 0; }},
      {"Up on the first row", Qt::Key_Up, 1, [](int from) { return from; }},
      {"Page Up on the first row", Qt::Key_PageUp, 1, [](int from) { return from; }},
      {"Page Down from the first row", Qt::Key_PageDown, 1, page},
  };
  rows.front()->setFocus(Qt::TabFocusReason);
  h.settle();
  for (const Step& step : steps) {
    for (int i = 0; i < step.times; ++i) {
      SCOPED_TRACE(std::string(step.name) + " #" + std::to_string(i + 1));
      const int from = at();
      ASSERT_GE(from, 0);
      QTest::keyClick(QApplication::focusWidget(), step.key);
      h.settle();
      const int now = at();
      ASSERT_GE(now, 0) << "the keyboard left the list";
      if (step.to) {
        EXPECT_EQ(now, step.to(from));
      } else {
        // A page of rows: the rows from the one it left to the one it is on fill the view, one
        // more would not fit.
        const int top = std::min(from, now);
        const int bottom = std::max(from, now);
        // A page must move more than one row.
        ASSERT_GT(bottom - top, 1);
        // All rows between the two, both included, fit in the view.
        EXPECT_LE(span(top, bottom), view->height());
        if (step.key == Qt::Key_PageDown && now < last) {
          // One row further would no longer fit, so the page was as long as it could be.
          EXPECT_GT(span(from, now + 1), view->height());
        }
        if (step.key == Qt::Key_PageUp && now > 0) {
          EXPECT_GT(span(now - 1, from), view->height());
        }
      }
      EXPECT_TRUE(inSight(now)) << "row " << now << " is out of sight";
    }
  }

  // Seven rows down from the last step's row, which lies between the first and last rows.
  for (int i = 0; i < 7; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  h.settle();
  const int chosen = at();
  ASSERT_GT(chosen, 0);
  ASSERT_LT(chosen, last);
  ASSERT_TRUE(inSight(chosen));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  h.settle();
  ASSERT_NE(editor(), nullptr);
  // Return opens the rule of the row that has the keyboard.
  EXPECT_EQ(editor()->domainField()->text(), content->ruleRows()[chosen]->title());
}

// Rows show the action in the interface language, also after the language changes.
TEST_F(RulesTest, RowsFollowTheLanguage) {
  const QList<MovaroRow*> rows = content->ruleRows();
  h.setLanguage(AppLanguage::german);
  publish();
  EXPECT_EQ(content->ruleRows(), rows);
  const auto l10n = l10n::MovaroL10n::l10n(content);
  EXPECT_EQ(rows[0]->value(), std::optional<QString>(l10n->ruleDirect()));
  EXPECT_EQ(rows[1]->value(), std::optional<QString>(l10n->ruleProxy()));
  // Makes sure German differs from English, so the checks above are not met by accident.
  EXPECT_NE(l10n->ruleProxy(), QStringLiteral("Proxy"));
}

// Each attempt replaces the previous outcome: a refusal and a field message never show together,
// and a save closes the editor.
TEST_F(RulesTest, TheEditorShowsOnlyTheLastAttemptsOutcome) {
  content->addRow()->tap();
  h.settle();
  QPointer<RuleEditor> open = editor();
  ASSERT_NE(open, nullptr);
  // The accessible name is checked as it stands, in English.
  EXPECT_EQ(open->domainField()->accessibleName(), QStringLiteral("Website Domain"));
  // Arms a duplicate refusal for the next upsert if asked, then submits the domain with Return.
  const auto attempt = [&](const QString& domain, bool refused) {
    if (refused)
      h.engine.failNext(QStringLiteral("upsertRule"),
                        MovaroFailure(FailureCode::duplicateRule, QStringLiteral("这个网站已经有一条规则")));
    open->domainField()->setText(domain);
    QTest::keyClick(open->domainField(), Qt::Key_Return);
  };

  attempt(QStringLiteral("example.com"), true);
  ASSERT_NE(open->formError(), nullptr);
  EXPECT_TRUE(open->formError()->isVisibleTo(open));
  // A refusal from the engine shows the form message only.
  EXPECT_EQ(open->fieldError(), nullptr);

  // An invalid domain after the refusal: only the field's message.
  attempt(QStringLiteral("not a domain"), false);
  ASSERT_NE(open->fieldError(), nullptr);
  EXPECT_EQ(open->formError(), nullptr);

  // Refused again, then a name that saves: the refusal does not stay above it.
  attempt(QStringLiteral("example.com"), true);
  ASSERT_NE(open->formError(), nullptr);
  EXPECT_EQ(open->fieldError(), nullptr);
  attempt(QStringLiteral("fresh.example.net"), false);
  // A successful save removes the refusal at once, before the editor closes.
  EXPECT_EQ(open->formError(), nullptr);
  h.settle();
  EXPECT_EQ(editor(), nullptr);
}

}  // namespace
}  // namespace movaro
