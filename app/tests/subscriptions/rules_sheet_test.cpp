#include "pages/rules_sheet.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include "core/model/failure.h"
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

const LayoutProfile kMac{MovaroPlatform::macos, 1040, 800};

class RulesTest : public ::testing::Test {
 protected:
  RulesTest() {
    engineState.rules = {UserRule{QStringLiteral("r1"), QStringLiteral("example.com"), UserRuleAction::direct},
                         UserRule{QStringLiteral("r2"), QStringLiteral("*.example.org"), UserRuleAction::proxy}};
    engineState.preferences.ruleSource = UserRuleSource::custom;
    h.engine.setState(engineState);
    auto* layout = new QVBoxLayout(&h.window);
    host = new QWidget;
    layout->addWidget(host);
    h.window.resize(1040, 900);
    h.window.show();
    task.emplace(showRulesSheet(host, *h.controller, kMac));
    h.settle();
    content = h.window.findChild<RulesContent*>();
  }
  ~RulesTest() override {
    for (MovaroSheet* sheet : h.window.findChildren<MovaroSheet*>()) {
      if (!sheet->isClosed()) sheet->dismiss();
    }
    h.settle();
    test_support::runUntilDone(std::move(*task));
  }
  void publish() {
    h.engine.setState(engineState);
    h.settle();
  }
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
  EngineState engineState;
  QWidget* host;
  RulesContent* content;
  std::optional<QCoro::Task<>> task;
};

TEST_F(RulesTest, SourceSwitchKeepsTheRules) {
  ASSERT_NE(content, nullptr);
  ASSERT_NE(content->siteSection(), nullptr);
  ASSERT_EQ(content->ruleRows().size(), 2);
  EXPECT_EQ(content->ruleRows()[0]->title(), QStringLiteral("example.com"));
  EXPECT_EQ(content->ruleRows()[0]->value(), std::optional<QString>(QStringLiteral("Direct")));
  EXPECT_EQ(content->ruleRows()[1]->value(), std::optional<QString>(QStringLiteral("Proxy")));
  EXPECT_EQ(content->globalHint(), nullptr);

  content->sourceChoice()->cell(0)->click();
  EXPECT_TRUE(h.engine.calls().contains(QStringLiteral("setRuleSource(system)")));
  engineState.preferences.ruleSource = UserRuleSource::system;
  publish();
  EXPECT_EQ(content->siteSection(), nullptr);
  EXPECT_NE(content->systemSection(), nullptr);

  engineState.preferences.ruleSource = UserRuleSource::custom;
  engineState.preferences.routingMode = RoutingMode::global;
  publish();
  ASSERT_EQ(content->ruleRows().size(), 2);
  ASSERT_NE(content->globalHint(), nullptr);
  EXPECT_EQ(content->globalHint()->text(), QStringLiteral("Rules apply in Smart mode"));
}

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
  EXPECT_GT(icon->x(), row->titleText()->geometry().right());
  EXPECT_LE(icon->geometry().right(), row->width());
  EXPECT_FALSE(row->isTappable());
  const auto calls = h.engine.calls();
  QTest::mouseClick(row, Qt::LeftButton);
  h.settle();
  EXPECT_EQ(h.engine.calls(), calls);
  EXPECT_EQ(editor(), nullptr);
}

TEST_F(RulesTest, EditorAddsEditsAndDeletes) {
  content->addRow()->tap();
  h.settle();
  ASSERT_NE(editor(), nullptr);
  EXPECT_EQ(editor()->actionChoice()->value(), RuleAction::proxy);
  EXPECT_EQ(editor()->deleteButton(), nullptr);
  editor()->saveButton()->click();
  ASSERT_NE(editor()->fieldError(), nullptr);
  EXPECT_EQ(editor()->fieldError()->text(), QStringLiteral("Enter a website domain, such as example.com or *.example.com"));
  EXPECT_EQ(h.engine.callCount(QStringLiteral("upsertRule")), 0);

  h.engine.failNext(QStringLiteral("upsertRule"),
                    MovaroFailure(FailureCode::duplicateRule, QStringLiteral("这个网站已经有一条规则")));
  editor()->domainField()->setText(QStringLiteral("example.com"));
  QTest::keyClick(editor()->domainField(), Qt::Key_Return);
  ASSERT_NE(editor()->formError(), nullptr);
  EXPECT_EQ(editor()->formError()->text(), QStringLiteral("This website already has a rule"));

  editor()->domainField()->setText(QStringLiteral("news.example.net"));
  editor()->actionChoice()->cell(1)->click();
  editor()->saveButton()->click();
  h.settle();
  EXPECT_TRUE(h.engine.calls().contains(QStringLiteral("upsertRule(direct, news.example.net, <none>)"))) << h.engine.calls().join(u';').toStdString();
  EXPECT_EQ(editor(), nullptr);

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
  engineState.rules.removeFirst();
  publish();
  ASSERT_EQ(content->ruleRows().size(), 1);
  EXPECT_EQ(content->ruleRows()[0]->title(), QStringLiteral("*.example.org"));
}

// A rule that could not be saved is told in the rules sheet, in the interface language, with the
// reason; the line goes once the rules are saved.
TEST_F(RulesTest, ARuleThatCouldNotBeSavedIsToldInTheSheet) {
  ASSERT_NE(content, nullptr);
  ASSERT_NE(content->saveNotice(), nullptr);
  EXPECT_TRUE(content->saveNotice()->isHidden());
  struct Case {
    AppLanguage language;
    StorageFailure failure;
    QString text;
  };
  const QList<Case> cases = {
      {AppLanguage::english, {StorageFailureKind::diskFull, {}},
       QStringLiteral("Not saved: the disk is full. Movaro keeps the change on screen and tries again.")},
      {AppLanguage::german, {StorageFailureKind::diskFull, {}},
       QStringLiteral("Nicht gespeichert: das Laufwerk ist voll. Movaro behält die Änderung auf dem Bildschirm und "
                      "versucht es erneut.")},
      {AppLanguage::simplifiedChinese, {StorageFailureKind::diskFull, {}},
       QStringLiteral("未保存：磁盘空间不够。沐岚会保留屏幕上的这次修改，并稍后再试着保存。")},
      {AppLanguage::english, {StorageFailureKind::denied, {}},
       QStringLiteral("Not saved: no write permission. Movaro keeps the change on screen and tries again.")},
      {AppLanguage::english, {StorageFailureKind::keyLocked, {}},
       QStringLiteral("Not saved: the keychain is locked. Movaro keeps the change on screen and tries again.")},
      // The store's own words and type names stay in the log.
      {AppLanguage::english, {StorageFailureKind::other, QStringLiteral("Input/output error")},
       QStringLiteral("Not saved: the file could not be written. Movaro keeps the change on screen and tries again.")},
      {AppLanguage::german, {StorageFailureKind::other, QStringLiteral("无法创建目录 /s")},
       QStringLiteral("Nicht gespeichert: die Datei konnte nicht geschrieben werden. Movaro behält die Änderung auf "
                      "dem Bildschirm und versucht es erneut.")},
      {AppLanguage::english, {StorageFailureKind::other, QStringLiteral("SecureKeyStoreException")},
       QStringLiteral("Not saved: the file could not be written. Movaro keeps the change on screen and tries again.")},
      {AppLanguage::english, {StorageFailureKind::writesOff, {}},
       QStringLiteral("Not saved: the saved data was not read at start, so nothing is saved until Movaro restarts. "
                      "Changes made now are lost when it quits.")},
  };
  for (const Case& c : cases) {
    h.setLanguage(c.language);
    engineState.unsaved = c.failure;
    publish();
    EXPECT_FALSE(content->saveNotice()->isHidden());
    EXPECT_EQ(content->saveNotice()->text(), c.text);
  }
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
    ASSERT_EQ(QApplication::focusWidget(), content->addRow());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    h.settle();
    ASSERT_NE(editor(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), editor()->domainField());
    QTest::keyClicks(QApplication::focusWidget(), domain);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    h.settle();
    EXPECT_TRUE(h.engine.calls().contains(QStringLiteral("upsertRule(proxy, %1, <none>)").arg(domain)))
        << h.engine.calls().join(u';').toStdString();
    EXPECT_EQ(editor(), nullptr);
  }
  EXPECT_EQ(h.engine.callCount(QStringLiteral("upsertRule")), domains.size());
}

TEST_F(RulesTest, TheEditorShowsOnlyTheLastAttemptsOutcome) {
  content->addRow()->tap();
  h.settle();
  QPointer<RuleEditor> open = editor();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->domainField()->accessibleName(), QStringLiteral("Website Domain"));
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
  EXPECT_EQ(open->formError(), nullptr);
  h.settle();
  EXPECT_EQ(editor(), nullptr);
}

}  // namespace
}  // namespace movaro
