// Every page and sheet speaks the interface language from its first frame: no text is read before
// its widget knows its language (the catalogue's fallback is Chinese), with a failed save shown.
#include <gtest/gtest.h>

#include <cctype>

#include <QAbstractButton>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "app/shell_sheets.h"
#include "core/async/detach.h"
#include "engine_state_builders.h"
#include "l10n/app_language.h"
#include "l10n/generated/app_localizations.h"
#include "l10n/l10n.h"
#include "pages/home_page.h"
#include "pages/rules_sheet.h"
#include "pages/save_notice.h"
#include "pages/settings_page.h"
#include "pages/subscription_detail_sheet.h"
#include "pages/subscriptions_page.h"
#include "pages/update_sheet.h"
#include "shell_rig.h"
#include "ui/movaro_button.h"
#include "ui/movaro_row.h"
#include "ui/movaro_text.h"

namespace movaro {
namespace {

using test::engineStateOf;
using test::ShellRig;

// What a person sees or hears of the visible widgets: texts, labels, fields, and the names,
// descriptions and tips that assistive technology reads.
QStringList visibleTexts(const QWidget* root) {
  QStringList out;
  for (const QWidget* w : root->findChildren<QWidget*>()) {
    // Hidden widgets are skipped, so texts of closed sheets or pages not on screen do not count.
    if (!w->isVisible()) continue;
    // The casts are independent, so a widget matching more than one adds each matching text.
    if (const auto* text = qobject_cast<const MovaroText*>(w)) out << text->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(w)) out << button->text();
    if (const auto* field = qobject_cast<const QLineEdit*>(w)) out << field->text() << field->placeholderText();
    if (const auto* field = qobject_cast<const QPlainTextEdit*>(w)) {
      out << field->toPlainText() << field->placeholderText();
    }
    // Every visible widget adds these three, often as empty strings; withHan passes those over
    // because they hold no Han character.
    out << w->accessibleName() << w->accessibleDescription() << w->toolTip();
  }
  return out;
}

// The texts with Han characters, apart from `allowed` ones: the brand's own short name, which
// every language writes in Chinese, and the names of languages written in their own script.
QStringList withHan(const QStringList& texts, const QString& brand, const QStringList& allowed) {
  QStringList out;
  for (const QString& text : texts) {
    // Allowed texts must match whole; a language label inside a longer text is still checked.
    if (allowed.contains(text)) continue;
    QString rest = text;
    // Removes every occurrence of the brand short name, so a text counts only if Han remains
    // outside it.
    rest.remove(brand);
    for (const QChar c : rest) {
      if (c.script() == QChar::Script_Han) {
        out << text;
        break;
      }
    }
  }
  // A text repeated by many widgets is reported once.
  out.removeDuplicates();
  return out;
}

struct LocaleCase {
  AppLanguage language;
  // Stored as state.unsaved, so it appears in every save notice the test asserts visible.
  StorageFailure failure;
};

class ShellLocaleTest : public ::testing::TestWithParam<LocaleCase> {
 protected:
  void SetUp() override {
    EngineState state = engineStateOf(2, 3);
    state.preferences.language = GetParam().language;
    state.preferences.ruleSource = UserRuleSource::custom;
    state.rules = {UserRule{QStringLiteral("r1"), QStringLiteral("example.org"), UserRuleAction::direct}};
    // The failure for the save notices that are checked later on home, rules and the subscription
    // detail.
    state.unsaved = GetParam().failure;
    // An unreadable stored state puts its notice sheet up at start, which the test checks before
    // closing it.
    state.storedState = StoredStateNotice{StateLoadStatus::unreadable, QStringLiteral("/s/state.json.enc"), true, false};
    rig = std::make_unique<ShellRig>(state);
    // Set before launch, so the update prompt is among the sheets over the first frame.
    rig->updates.setFields(test::prompted());
    rig->engine.scriptConnectionChecks();
    rig->launch();
    // The catalogue of the rig's language, giving the brand short name and the language labels
    // that expectSpoken allows.
    texts = l10n::MovaroL10n::l10n(rig->app.get());
  }

  // The whole window as it is now, its open sheets included.
  void expectSpoken(const QString& where) {
    QStringList autonyms;
    // Every language's label in the current language, allowed even when written in Han.
    for (AppLanguage language : allAppLanguages()) autonyms << l10n::appLanguageLabel(language, *texts);
    const QStringList found = withHan(visibleTexts(rig->app->window()), texts->appNameShort(), autonyms);
    EXPECT_TRUE(found.isEmpty()) << where.toStdString() << ":\n" << found.join(u'\n').toStdString();
  }
  // Opens a sheet with `open`, checks the window and closes every sheet again.
  void expectSheetSpoken(const QString& where, const std::function<void()>& open) {
    // Compared after open, so a call that leaves the previous sheet on top fails as "no sheet
    // opened". The new sheet stays open; callers dismiss it or call closeSheets.
    const MovaroSheet* before = rig->topSheet();
    open();
    rig->flush();
    ASSERT_NE(rig->topSheet(), nullptr) << where.toStdString() << ": no sheet opened";
    ASSERT_NE(rig->topSheet(), before) << where.toStdString() << ": no sheet opened";
    expectSpoken(where);
  }
  void closeSheets() {
    // At most eight rounds, each dismissing the top sheet and flushing so its close completes.
    // Then no sheet may remain, so more than eight stacked or reopening sheets fail.
    for (int i = 0; i < 8 && rig->topSheet(); ++i) {
      rig->topSheet()->dismiss();
      rig->flush();
    }
    ASSERT_EQ(rig->topSheet(), nullptr);
  }
  template <typename Page>
  Page* showPage(MovaroPage page) {
    // Flushes so the rebuilt page exists; returns null when the shown page is not Page.
    rig->controller->setPage(page);
    rig->flush();
    return qobject_cast<Page*>(rig->shell().page());
  }

  std::unique_ptr<ShellRig> rig;
  std::unique_ptr<l10n::AppLocalizations> texts;
};

TEST_P(ShellLocaleTest, EveryPageAndSheetSpeaksTheInterfaceLanguageFromItsFirstFrame) {
  // The start: the stored-state sheet and the update prompt over the home page.
  ASSERT_NE(rig->topSheet(), nullptr);
  expectSpoken(QStringLiteral("start"));
  closeSheets();

  HomePage* home = showPage<HomePage>(MovaroPage::home);
  ASSERT_NE(home, nullptr);
  ASSERT_TRUE(home->saveNotice()->isVisible());
  expectSpoken(QStringLiteral("home"));
  // Opened from the home link; the rules sheet's own save notice must also show the failure.
  expectSheetSpoken(QStringLiteral("rules"), [&] { home->rulesLink()->tap(); });
  auto* rules = rig->topSheet()->findChild<RulesContent*>();
  ASSERT_NE(rules, nullptr);
  ASSERT_TRUE(rules->saveNotice()->isVisible());
  // The new-rule sheet is dismissed alone, so the rules sheet stays on top for tapping its first
  // row.
  expectSheetSpoken(QStringLiteral("new rule"), [&] { rules->addRow()->tap(); });
  rig->topSheet()->dismiss();
  rig->flush();
  ASSERT_FALSE(rules->ruleRows().isEmpty());
  expectSheetSpoken(QStringLiteral("rule"), [&] { rules->ruleRows().first()->tap(); });
  closeSheets();

  auto* subscriptions = showPage<SubscriptionsPage>(MovaroPage::subscriptions);
  ASSERT_NE(subscriptions, nullptr);
  expectSpoken(QStringLiteral("subscriptions"));
  expectSheetSpoken(QStringLiteral("add subscription"), [&] { subscriptions->addButton()->click(); });
  expectSheetSpoken(QStringLiteral("import link"),
                    [&] { rig->topSheet()->findChildren<MovaroRow*>().value(0)->tap(); });
  closeSheets();
  // Reopened because closeSheets closed the add sheet with the import sheet.
  expectSheetSpoken(QStringLiteral("add subscription"), [&] { subscriptions->addButton()->click(); });
  expectSheetSpoken(QStringLiteral("scan"), [&] { rig->topSheet()->findChildren<MovaroRow*>().value(1)->tap(); });
  closeSheets();
  ASSERT_FALSE(subscriptions->cards().isEmpty());
  expectSheetSpoken(QStringLiteral("subscription detail"), [&] { subscriptions->cards().first()->click(); });
  auto* detail = rig->topSheet()->findChild<SubscriptionDetail*>();
  ASSERT_NE(detail, nullptr);
  ASSERT_TRUE(detail->saveNotice()->isVisible());
  // The frequency row may be absent, and its sheet is checked only when the detail has one.
  if (detail->frequencyRow()) {
    expectSheetSpoken(QStringLiteral("update frequency"), [&] { detail->frequencyRow()->tap(); });
    rig->topSheet()->dismiss();
    rig->flush();
  }
  // Each sub-sheet is dismissed before the next, so edit and remove both open over the detail.
  expectSheetSpoken(QStringLiteral("edit subscription"), [&] { detail->editRow()->tap(); });
  rig->topSheet()->dismiss();
  rig->flush();
  expectSheetSpoken(QStringLiteral("remove subscription"), [&] { detail->removeRow()->tap(); });
  closeSheets();

  auto* settings = showPage<SettingsPage>(MovaroPage::settings);
  ASSERT_NE(settings, nullptr);
  expectSpoken(QStringLiteral("settings"));
  expectSheetSpoken(QStringLiteral("language"), [&] { settings->showLanguage(); });
  closeSheets();
  expectSheetSpoken(QStringLiteral("appearance"), [&] { settings->showAppearance(); });
  closeSheets();
  expectSheetSpoken(QStringLiteral("close behaviour"), [&] { settings->showCloseBehavior(); });
  closeSheets();
  // The rules row may be absent from settings; the check then skips it.
  if (settings->rulesRow()) {
    expectSheetSpoken(QStringLiteral("rules from settings"), [&] { settings->rulesRow()->tap(); });
    closeSheets();
  }
  expectSheetSpoken(QStringLiteral("connection check"), [&] { settings->checkRow()->tap(); });
  closeSheets();
  // About stays open, and the diagnostic log opens over it; closeSheets then closes both.
  expectSheetSpoken(QStringLiteral("about"), [&] { settings->aboutRow()->tap(); });
  expectSheetSpoken(QStringLiteral("diagnostic log"), [&] { rig->shell().openDiagnosticLog(); });
  closeSheets();
  expectSheetSpoken(QStringLiteral("menu bar"), [&] { rig->shell().openMenuBarSheet(); });
  closeSheets();
  expectSheetSpoken(QStringLiteral("update"), [&] {
    // Shown directly over the current page instead of through the update centre.
    detach(showUpdateSheet(rig->shell().page(), *rig->controller, *rig->shell().profile()));
  });
  closeSheets();
  expectSheetSpoken(QStringLiteral("link error"),
                    [&] { rig->engine.emitEvent(ImportErrorEvent{QStringLiteral("无法识别这个链接。")}); });
  closeSheets();
}

// Languages without Han characters of their own, each with a failure the catalogue names and one
// of the "other" kind that carries the store's own (Chinese) words.
INSTANTIATE_TEST_SUITE_P(
    Languages, ShellLocaleTest,
    ::testing::Values(LocaleCase{AppLanguage::english, {StorageFailureKind::denied, {}}},
                      LocaleCase{AppLanguage::german, {StorageFailureKind::denied, {}}},
                      LocaleCase{AppLanguage::english, {StorageFailureKind::other, QStringLiteral("无法创建目录 /s")}},
                      LocaleCase{AppLanguage::russian, {StorageFailureKind::diskFull, {}}},
                      LocaleCase{AppLanguage::korean, {StorageFailureKind::keyLocked, {}}},
                      LocaleCase{AppLanguage::french, {StorageFailureKind::writesOff, {}}}),
    [](const ::testing::TestParamInfo<LocaleCase>& info) {
      // The language's name, with every character other than a letter or digit turned into '_'.
      std::string name = toName(info.param.language).toStdString();
      for (char& c : name) {
        // Cast to unsigned char first, since std::isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      // The index suffix keeps the two English cases apart.
      return name + "_" + std::to_string(info.index);
    });

}  // namespace
}  // namespace movaro
