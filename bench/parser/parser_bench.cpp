#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QProcess>

#include "core_cli_platform.h"
#include "core/subscription/heavy_work.h"
#include "core/subscription/subscription_parser.h"
#include "core/subscription/subscription_text_format.h"
#include "platform/core_process.h"
#include "storage/recording_log.h"
#include "support/run_until_done.h"

namespace movaro {
namespace {

QCoro::Task<std::optional<QString>> enginePath() { co_return QString::fromUtf8(MOVARO_CORE_PATH); }

QString shareLinks(int count) {
  QString body;
  for (int i = 0; i < count; ++i) {
    body += QString::fromLatin1("trojan://pw%1@node%1.example.com:443?sni=s%1.example.com#Node%20%1\n").arg(i);
  }
  return body;
}

// A subscription of 5,000 share links from body to nodes: App, CoreCli and the stand-in engine.
void BM_ParseSubscriptionEndToEnd(benchmark::State& state) {
  CoreCli::Settings settings;
  settings.corePath = [] { return enginePath(); };
  test_support::CoreCliPlatform platform(settings);
  testing_fakes::RecordingLog log;
  DefaultSubscriptionParser parser(platform, log);
  const QString body = shareLinks(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const ParsedSubscription parsed = test_support::runUntilDone(parser.parse(body));
    if (parsed.nodes.size() != state.range(0)) state.SkipWithError("wrong node count");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseSubscriptionEndToEnd)->Arg(5000)->Unit(benchmark::kMillisecond);

// The stand-in engine's own run on the same body: started, fed and read to its end, nothing else.
// What the run above adds on top of it is App's share.
void BM_ParseSubscriptionEngineOnly(benchmark::State& state) {
  const QByteArray body = shareLinks(static_cast<int>(state.range(0))).toUtf8();
  for (auto _ : state) {
    QProcess engine;
    engine.start(QString::fromUtf8(MOVARO_CORE_PATH), {QStringLiteral("-parse-subscription")});
    engine.write(body);
    engine.closeWriteChannel();
    if (!engine.waitForFinished(-1) || engine.exitCode() != 0) state.SkipWithError("the engine failed");
    benchmark::DoNotOptimize(engine.readAllStandardOutput());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseSubscriptionEngineOnly)->Arg(5000)->Unit(benchmark::kMillisecond);

// Format detection just below and just above the threshold: inline versus a background worker.
void BM_RunHeavyAroundThreshold(benchmark::State& state) {
  const QString text = QString(static_cast<qsizetype>(state.range(0)), u'a');
  for (auto _ : state) {
    const auto format = test_support::runUntilDone(
        runHeavy(text.size(), [](const QString& t) { return SubscriptionTextFormat::detect(t); }, text));
    benchmark::DoNotOptimize(format);
  }
}
BENCHMARK(BM_RunHeavyAroundThreshold)->Arg(kHeavyWorkThreshold)->Arg(kHeavyWorkThreshold + 1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace movaro

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
