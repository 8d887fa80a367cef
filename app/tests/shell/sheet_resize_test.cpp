#include <gtest/gtest.h>

#include <functional>

#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

#include "core/async/detach.h"
#include "engine_state_builders.h"
#include "pages/rules_sheet.h"
#include "pages/subscription_detail_sheet.h"
#include "shell_rig.h"
#include "ui/movaro_row.h"
#include "ui/movaro_sheet.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test::ShellRig;

// A sheet open while its window is resized takes the layout of each new width: after a narrow
// window widens, its content starts at the top, its last control lies whole inside the surface,
// and no scroll bar shows where the content fits.

struct SheetCase {
  const char* name;
  std::function<void(ShellRig&)> open;
};

EngineState connectedIn(AppLanguage language, int rules = 0) {
  EngineState state = test::withPhase(test::engineStateOf(2, 4), DisplayPhase::connected);
  state.preferences.language = language;
  if (rules > 0) state.preferences.ruleSource = UserRuleSource::custom;
  for (int i = 0; i < rules; ++i) {
    state.rules.append(UserRule{QStringLiteral("rule-%1").arg(i), QStringLiteral("site%1.example.com").arg(i),
                                i % 3 == 0 ? UserRuleAction::direct : UserRuleAction::proxy});
  }
  return state;
}

QList<SheetCase> sheetCases() {
  return {
      {"connection-check", [](ShellRig& rig) { rig.shell().openConnectionCheck(); }},
      {"rules", [](ShellRig& rig) { rig.shell().openRules(); }},
      {"detail",
       [](ShellRig& rig) {
         detach(showSubscriptionDetail(&rig.shell(), *rig.controller, *rig.shell().profile(),
                                       rig.controller->subscriptions().first()));
       }},
  };
}

// The visible widget of the content whose bottom edge lies lowest.
QWidget* lastControlOf(MovaroSheet* sheet) {
  QWidget* last = nullptr;
  int lowest = -1;
  for (QWidget* w : sheet->content()->findChildren<QWidget*>()) {
    if (!w->isVisible() || w->size().isEmpty()) continue;
    const int bottom = w->mapTo(sheet->content(), QPoint(0, w->height())).y();
    if (bottom > lowest) {
      lowest = bottom;
      last = w;
    }
  }
  return last;
}

// What is wrong with the sheet's layout at the window's current size; empty when nothing.
QStringList faultsOf(MovaroSheet* sheet) {
  QStringList out;
  QScrollArea* scroll = sheet->scrollArea();
  QWidget* column = scroll->widget();
  const int fits = column->heightForWidth(scroll->viewport()->width());
  if (fits <= sheet->maxSurfaceHeight()) {
    if (scroll->verticalScrollBar()->isVisible()) {
      out << QStringLiteral("a scroll bar where the content fits: column %1 in a viewport %2, wants %3, range %4")
                 .arg(column->height())
                 .arg(scroll->viewport()->height())
                 .arg(fits)
                 .arg(scroll->verticalScrollBar()->maximum());
    }
    if (scroll->verticalScrollBar()->value() != 0) out << QStringLiteral("scrolled where the content fits");
    QWidget* last = lastControlOf(sheet);
    if (!last) return out << QStringLiteral("no content");
    const QRect onSurface(last->mapTo(sheet->surface(), QPoint(0, 0)), last->size());
    if (!sheet->surface()->rect().contains(onSurface)) {
      out << QStringLiteral("%1 at %2..%3 cut by a surface %4 tall")
                 .arg(QString::fromLatin1(last->metaObject()->className()))
                 .arg(onSurface.top())
                 .arg(onSurface.bottom())
                 .arg(sheet->surface()->height());
    }
  }
  return out;
}

class SheetResizeTest : public ::testing::TestWithParam<AppLanguage> {};

TEST_P(SheetResizeTest, ASheetFollowsItsWindowNarrowToWideAndBack) {
  const struct {
    QSize narrow, wide;
  } paths[] = {{{360, 440}, {1600, 1000}}, {{360, 840}, {1040, 840}}};
  for (const SheetCase& c : sheetCases()) {
    for (const auto& path : paths) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(path.narrow.width()) + "x" +
                   std::to_string(path.narrow.height()));
      ShellRig rig(connectedIn(GetParam(), 3));
      rig.engine.scriptConnectionChecks();
      rig.launch(path.narrow);
      c.open(rig);
      rig.advance(400ms);
      // Guarded: a sheet made anew at the address of a closed one is another sheet.
      const QPointer<MovaroSheet> sheet = rig.topSheet();
      ASSERT_FALSE(sheet.isNull());
      // Opens at its top: the title whole in sight.
      EXPECT_GE(sheet->header()->mapTo(sheet->surface(), QPoint(0, 0)).y(), 0);
      for (const QSize size : {path.wide, path.narrow, path.wide}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        rig.resize(size.width(), size.height());
        rig.advance(400ms);
        ASSERT_FALSE(sheet.isNull());
        ASSERT_EQ(rig.topSheet(), sheet.data());
        const QStringList faults = faultsOf(sheet);
        EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, SheetResizeTest,
                         ::testing::Values(AppLanguage::english, AppLanguage::german, AppLanguage::russian),
                         [](const ::testing::TestParamInfo<AppLanguage>& info) {
                           return codeOf(info.param).replace('-', '_').toStdString();
                         });

// A thousand rules: after the window widens the rows are still drawn where the sheet shows them.
TEST(SheetResizeManyRulesTest, RowsStayInSightAfterTheWindowWidens) {
  for (const QSize narrow : {QSize(360, 440), QSize(360, 840)}) {
    for (const QSize wide : {QSize(1040, 840), QSize(700, 840)}) {
      SCOPED_TRACE(std::to_string(narrow.height()) + " -> " + std::to_string(wide.width()));
      ShellRig rig(connectedIn(AppLanguage::english, 1000));
      rig.launch(narrow);
      rig.shell().openRules();
      rig.advance(400ms);
      const QPointer<MovaroSheet> sheet = rig.topSheet();
      ASSERT_FALSE(sheet.isNull());
      rig.resize(wide.width(), wide.height());
      rig.advance(400ms);
      ASSERT_FALSE(sheet.isNull());
      ASSERT_EQ(rig.topSheet(), sheet.data());
      QScrollArea* scroll = sheet->scrollArea();
      QWidget* column = scroll->widget();
      EXPECT_EQ(column->height(), column->heightForWidth(scroll->viewport()->width()));
      EXPECT_EQ(column->width(), scroll->viewport()->width());
      // The column covers the viewport, and what the viewport shows has rows in it.
      const QRect shown(column->mapFrom(scroll->viewport(), QPoint(0, 0)), scroll->viewport()->size());
      EXPECT_TRUE(column->rect().contains(shown)) << shown.top() << " in a column " << column->height() << " tall";
      auto* rules = sheet->content()->findChild<RulesContent*>();
      if (!rules) rules = qobject_cast<RulesContent*>(sheet->content());
      ASSERT_NE(rules, nullptr);
      ASSERT_EQ(rules->ruleRows().size(), 1000);
      // At the top the first rule is drawn in the view, at the bottom the last one.
      const QList<MovaroRow*> rows = rules->ruleRows();
      const auto shownIn = [&](const QRect& view, MovaroRow* row) {
        return row->isVisible() && view.intersects(QRect(row->mapTo(column, QPoint(0, 0)), row->size()));
      };
      ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0);
      for (const int at : {0, scroll->verticalScrollBar()->maximum()}) {
        SCOPED_TRACE("scrolled to " + std::to_string(at));
        scroll->verticalScrollBar()->setValue(at);
        rig.flush();
        const QRect view(column->mapFrom(scroll->viewport(), QPoint(0, 0)), scroll->viewport()->size());
        EXPECT_EQ(view.top(), at);
        EXPECT_TRUE(shownIn(view, at == 0 ? rows.first() : rows.last()));
        EXPECT_FALSE(shownIn(view, at == 0 ? rows.last() : rows.first()));
      }
    }
  }
}

}  // namespace
}  // namespace movaro
