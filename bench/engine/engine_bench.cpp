/*
 * Times two engine steps on large catalogues. The first prepares the connect configuration for
 * 10,000 nodes through prepareConfig. The second composes the engine state from ten subscriptions
 * of 1,000 nodes each, once with unchanged input and once with one subscription's list replaced on
 * every iteration. QuietLog discards every call and ReadyRulesets answers at once with a fixed
 * path, so neither adds I/O to the figures. main creates the QCoreApplication before any benchmark
 * runs.
 */
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "core/async/fake_scheduler.h"
#include "core/config/config_contracts.h"
#include "core/diag/diagnostic_log.h"
#include "core/model/app_info.h"
#include "core/engine/config_preparation.h"
#include "core/engine/state_composer.h"
#include "core/runtime/local_calendar.h"
#include "support/memory_key_value_store.h"
#include "support/run_until_done.h"

namespace movaro {
namespace {

class QuietLog final : public DiagnosticLog {
 public:
  void log(LogLevel, const QString&, const QString&) noexcept override {}
  QCoro::Task<> flush() override { co_return; }
  QCoro::Task<> rotateForNewConnection() override { co_return; }
  QCoro::Task<> writeLatencyLog(QString) override { co_return; }
  QCoro::Task<QString> exportLog(AppInfo) override { co_return QString(); }
  QCoro::Task<QString> screenText() override { co_return QString(); }
};

class ReadyRulesets final : public RulesetInstaller {
 public:
  QCoro::Task<std::optional<QString>> ensureInstalled() override { co_return QStringLiteral("/var/rulesets"); }
};

QList<NodeEntry> nodesOf(int source, int count, int version) {
  QList<NodeEntry> nodes;
  // The first entry is an info line whose text depends on `version`, so lists built with different
  // versions differ there. The result holds count + 1 entries.
  nodes.append(NodeEntry{QStringLiteral("info-%1").arg(source), QStringLiteral("剩余流量：%1 GB").arg(version + 10), {}});
  static const char* const flags[] = {"🇭🇰 Hong Kong", "🇯🇵 Tokyo", "🇸🇬 Singapore", "🇺🇸 Los Angeles"};
  for (int i = 0; i < count; ++i) {
    // Tags run "s<source>-n<i>", and names cycle through the four flag labels: node 5 gets the
    // second one.
    nodes.append(NodeEntry{QStringLiteral("s%1-n%2").arg(source).arg(i),
                           QStringLiteral("%1 %2").arg(QString::fromUtf8(flags[i % 4])).arg(i), QStringLiteral("link")});
  }
  return nodes;
}

void BM_Prepare10000Nodes(benchmark::State& state) {
  QuietLog log;
  ReadyRulesets rulesets;
  test_support::MemoryKeyValueStore store;
  ConfigPrepareInput input;
  QString outbounds = QStringLiteral("[");
  for (int i = 0; i < 10000; ++i) {
    const QString tag = QStringLiteral("node-%1").arg(i);
    // The comma goes before every item except the first, which keeps the array valid JSON.
    if (i) outbounds += u',';
    outbounds += QStringLiteral(R"({"type":"trojan","tag":"%1","server":"n%2.example.net","server_port":443,"password":"p%2"})")
                     .arg(tag)
                     .arg(i);
    // Each outbound tag is also added as an entry, so the merged list and the outbounds text name
    // the same 10,000 nodes.
    input.merged.entries.append(NodeEntry{tag, tag, QString()});
  }
  outbounds += u']';
  input.merged.outboundsJson = outbounds;
  input.target = KernelConfigTarget::macos;
  for (auto _ : state) {
    // The ports are rebuilt each iteration, but they refer to the same log, installer and store
    // every time.
    ConfigPreparePorts ports{log, rulesets, store};
    const PreparedConfig config =
        test_support::runUntilDone(prepareConfig(input, QStringLiteral("node-5000"), std::nullopt, ports));
    benchmark::DoNotOptimize(config.configJson.size());
  }
}
BENCHMARK(BM_Prepare10000Nodes)->Unit(benchmark::kMillisecond);

struct ComposeBench {
  FakeScheduler fake;
  // The calendar reads the fake scheduler, and compose() passes fake.now(), so the time the
  // composer sees is set by the fake scheduler rather than the wall clock.
  SystemLocalCalendar calendar{fake};
  EngineStateComposer composer{calendar};
  SubscriptionsSnapshot repository;
  ConnectionSnapshot connection;
  LatencySnapshot latency;
  AppPreferences preferences;
  QList<UserRule> rules;
  QSet<QString> removing;
  std::optional<QString> localFailure;

  ComposeBench() {
    QHash<QString, int> latencies;
    for (int s = 0; s < 10; ++s) {
      SubscriptionSource source;
      source.id = QStringLiteral("sub-%1").arg(s);
      // Ten sources of 1,001 entries give 10,010 merged entries.
      source.nodes = nodesOf(s, 1000, 0);
      for (const NodeEntry& node : source.nodes) {
        repository.merged.entries.append(node);
        // Latency is 100 plus the tag length: "s3-n10", with six characters, gets 106.
        latencies.insert(node.tag, 100 + node.tag.size());
      }
      repository.sources.append(source);
    }
    latency = LatencySnapshot(LatencyRoundState(), latencies);
    repository.merged.outboundsJson = QStringLiteral("[]");
    // The selected tag exists in source 3.
    repository.selectedTag = QStringLiteral("s3-n10");
  }
  EngineState compose() {
    return composer.compose(ComposeInput{repository, connection, latency, preferences, rules, removing,
                                         localFailure, false, fake.now()});
  }
};

void BM_Compose10x1000Warm(benchmark::State& state) {
  ComposeBench bench;
  // One compose runs before the loop, so the timed loop never includes the first one.
  bench.compose();
  for (auto _ : state) benchmark::DoNotOptimize(bench.compose().subscriptions.size());
}
BENCHMARK(BM_Compose10x1000Warm)->Unit(benchmark::kMicrosecond);

void BM_Compose10x1000OneListReplaced(benchmark::State& state) {
  ComposeBench bench;
  bench.compose();
  int version = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Timing pauses while the new list is built, so only the compose that follows is measured. The
    // rising version makes the info entry differ every round.
    bench.repository.sources[4].nodes = nodesOf(4, 1000, ++version);
    state.ResumeTiming();
    benchmark::DoNotOptimize(bench.compose().subscriptions.size());
  }
}
BENCHMARK(BM_Compose10x1000OneListReplaced)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace movaro

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  // Unrecognized benchmark arguments end the run with status 1 instead of being ignored.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
