// The Rules sheet open over many custom rules: a state change that leaves the rules alone, and
// one rule added, each with the coalesced refresh and the repaint it asks for.
#include <benchmark/benchmark.h>

#include <optional>

#include <QApplication>
#include <QVBoxLayout>

#include "engine_state_builders.h"
#include "pages/rules_sheet.h"
#include "screen_harness.h"
#include "ui/movaro_sheet.h"

namespace {

using namespace movaro;

EngineState stateWithRules(int rules) {
  EngineState state = test::engineStateOf(1, 20);
  state.phase = DisplayPhase::connected;
  state.preferences.ruleSource = UserRuleSource::custom;
  for (int i = 0; i < rules; ++i) {
    state.rules.append(UserRule{QStringLiteral("rule-%1").arg(i), QStringLiteral("site%1.example.com").arg(i),
                                i % 3 == 0 ? UserRuleAction::direct : UserRuleAction::proxy});
  }
  return state;
}

struct OpenSheet {
  explicit OpenSheet(EngineState state) : base(std::move(state)) {
    h.engine.setState(base);
    auto* layout = new QVBoxLayout(&h.window);
    auto* host = new QWidget;
    layout->addWidget(host);
    h.window.resize(1040, 800);
    h.window.show();
    task.emplace(showRulesSheet(host, *h.controller, LayoutProfile{MovaroPlatform::macos, 1040, 800}));
    h.settle();
  }
  ~OpenSheet() {
    for (MovaroSheet* sheet : h.window.findChildren<MovaroSheet*>()) {
      if (!sheet->isClosed()) sheet->dismiss();
    }
    h.settle();
  }
  void publish(EngineState state) {
    h.engine.setState(std::move(state));
    QApplication::processEvents();
  }

  test::ScreenHarness h;
  EngineState base;
  std::optional<QCoro::Task<>> task;
};

void BM_RulesSheetStateChange(benchmark::State& state) {
  OpenSheet sheet(stateWithRules(static_cast<int>(state.range(0))));
  int round = 0;
  for (auto _ : state) {
    // A latency that moves, as while connected; the rules stay as they are.
    sheet.publish(test::withLatency(sheet.base, QStringLiteral("s0-0"), 40 + ++round % 200));
  }
}
BENCHMARK(BM_RulesSheetStateChange)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_RulesSheetAddRule(benchmark::State& state) {
  OpenSheet sheet(stateWithRules(static_cast<int>(state.range(0))));
  int round = 0;
  for (auto _ : state) {
    // A rule never shown before, then back to the list the sheet started with.
    EngineState next = sheet.base;
    ++round;
    next.rules.append(UserRule{QStringLiteral("added-%1").arg(round),
                               QStringLiteral("added%1.example.net").arg(round), UserRuleAction::proxy});
    sheet.publish(std::move(next));
    state.PauseTiming();
    sheet.publish(sheet.base);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RulesSheetAddRule)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
