#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QStringList>

#include "l10n/core_text_entry.h"
#include "l10n/core_texts.h"
#include "l10n/generated/app_localizations.h"

namespace {

using movaro::l10n::AppLocale;
using movaro::l10n::AppLocalizations;
using movaro::l10n::CoreTexts;
using movaro::l10n::coreTextEntries;

// Google Benchmark runs each benchmark more than once; a number that never repeats within the
// process keeps a later run from finding the texts of an earlier one in the cache.
qint64 freshNumber() {
  static qint64 next = 0;
  return next++;
}

std::unique_ptr<AppLocalizations> english() {
  return movaro::l10n::lookupAppLocalizations(AppLocale::fromTag(QStringLiteral("en")));
}

// Chinese texts as the engine writes them: every exact row, and every pattern row filled with
// values that make each text unique (so the cache cannot answer them).
QStringList sourceTexts(bool patternsOnly, qint64 salt) {
  QStringList texts;
  for (const auto& row : coreTextEntries()) {
    const QStringList names = row.placeholders();
    if (names.isEmpty()) {
      if (!patternsOnly) texts << row.source;
      continue;
    }
    QString text = row.source;
    for (const QString& name : names) {
      text.replace(QStringLiteral("{%1}").arg(name), QStringLiteral("节点%1").arg(salt++));
    }
    texts << text;
  }
  return texts;
}

// Repeated texts: the per-language cache answers after the first round.
void BM_LocalizeCachedRows(benchmark::State& state) {
  const auto l10n = english();
  const QStringList texts = sourceTexts(false, 0);
  for (auto _ : state) {
    for (const QString& text : texts) benchmark::DoNotOptimize(CoreTexts::localize(*l10n, text));
  }
  state.SetItemsProcessed(state.iterations() * texts.size());
}
BENCHMARK(BM_LocalizeCachedRows);

// Fresh texts of the pattern rows: every call runs the table's patterns.
void BM_LocalizeFreshPatternTexts(benchmark::State& state) {
  const auto l10n = english();
  qsizetype items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Fewer than 1,000 placeholders a round, so the rounds' numbers never overlap.
    const QStringList texts = sourceTexts(true, freshNumber() * 1000);
    state.ResumeTiming();
    for (const QString& text : texts) benchmark::DoNotOptimize(CoreTexts::localize(*l10n, text));
    items += texts.size();
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_LocalizeFreshPatternTexts);

// A composite failure text: parts joined by " · " and line breaks, translated part by part.
void BM_LocalizeCompositeText(benchmark::State& state) {
  const auto l10n = english();
  const QStringList rows = sourceTexts(false, 0);
  for (auto _ : state) {
    const qint64 salt = freshNumber();
    const QString text = rows.value(salt % rows.size()) + QStringLiteral(" · ") +
                         rows.value((salt + 7) % rows.size()) + QStringLiteral("\n详情：") +
                         QString::number(salt);
    benchmark::DoNotOptimize(CoreTexts::localize(*l10n, text));
  }
}
BENCHMARK(BM_LocalizeCompositeText);

// One 16 KB line of 1,600 sentences, as an engine's standard error can be: unknown ones, then
// known ones; a fresh line each time, so that the cache cannot answer.
void BM_LocalizeLongLine(benchmark::State& state) {
  const auto l10n = english();
  const QString sentence =
      state.range(0) == 0 ? QStringLiteral("内核报告了一个未知情况。") : QStringLiteral("操作没有完成，请稍后重试。");
  const QString line = sentence.repeated(1600);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CoreTexts::localize(*l10n, line + QString::number(freshNumber())));
  }
  state.SetBytesProcessed(state.iterations() * line.size() * 2);
}
BENCHMARK(BM_LocalizeLongLine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A chain of 8,000 nested reasons (56k characters), as a provider's failure can repeat itself; a
// fresh chain each time, so that the cache cannot answer.
void BM_LocalizeNestedReasons(benchmark::State& state) {
  const auto l10n = english();
  const QString chain = QStringLiteral("订阅解析失败：").repeated(static_cast<qsizetype>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(CoreTexts::localize(*l10n, chain + QString::number(freshNumber())));
  }
  state.SetBytesProcessed(state.iterations() * chain.size() * 2);
}
BENCHMARK(BM_LocalizeNestedReasons)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
