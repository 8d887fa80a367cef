// The subscription repository's first load of a large state, and one large refresh among many
// tags of other subscriptions.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "core/async/qt_scheduler.h"
#include "core/diag/diagnostic_log.h"
#include "core/model/app_info.h"
#include "core/storage/state_store.h"
#include "core/subscription/subscription_repository.h"
#include "support/run_until_done.h"

namespace movaro {
namespace {

// Drops every message and finishes each task at once, so logging adds nothing to the measured
// repository work.
class SilentLog final : public DiagnosticLog {
 public:
  void log(LogLevel, const QString&, const QString&) noexcept override {}
  QCoro::Task<> flush() override { co_return; }
  QCoro::Task<> rotateForNewConnection() override { co_return; }
  QCoro::Task<> writeLatencyLog(QString) override { co_return; }
  QCoro::Task<QString> exportLog(AppInfo) override { co_return QString(); }
  QCoro::Task<QString> screenText() override { co_return QString(); }
};

// The state in memory, so that only the repository's own work is measured.
class MemoryStore final : public StateStore {
 public:
  // The store owns its own PersistedState. Each later load and update works on this copy, not on
  // the caller's.
  explicit MemoryStore(PersistedState state) : state_(std::move(state)) {}
  // Always reports ok, with a copy of the held state and no third value.
  QCoro::Task<StateLoadResult> load() override { co_return StateLoadResult{StateLoadStatus::ok, state_, std::nullopt}; }
  // The transform's result replaces the held state, so the next load or update sees it.
  QCoro::Task<PersistedState> update(Transform transform) override {
    state_ = transform(state_);
    co_return PersistedState(state_);  // a copy: QCoro 0.8 moves from an lvalue handed to co_return
  }
  QCoro::Task<> settled() override { co_return; }
  bool writesDisabled() const override { return false; }
  // Returns an empty registration and never calls the callback.
  Registration earlierStates(std::function<void(const EarlierStateNews&)>) override { return {}; }

 private:
  PersistedState state_;
};

// Each fetch finishes at once with the body "body" and its optional fields empty. probe returns a
// default-built result.
class InstantFetcher final : public SubscriptionFetcher {
 public:
  QCoro::Task<FetchedSubscription> fetch(QString, CancelToken, FetchIdentity) override {
    co_return FetchedSubscription{QStringLiteral("body"), std::nullopt, std::nullopt, std::nullopt};
  }
  QCoro::Task<FetchedSubscription> probe(QString, std::optional<CancelToken>) override { co_return {}; }
};

// Ignores the body it is handed and returns a copy of the same stored result on every parse, so
// every refresh gets identical nodes.
class FixedParser final : public SubscriptionParser {
 public:
  explicit FixedParser(ParsedSubscription parsed) : parsed_(std::move(parsed)) {}
  QCoro::Task<ParsedSubscription> parse(QString) override { co_return ParsedSubscription(parsed_); }

 private:
  ParsedSubscription parsed_;
};

// `count` trojan nodes named "<prefix> <i>", with a direct outbound at the end.
ParsedSubscription nodes(const QString& prefix, int count) {
  // Each node uses its name for both of its first two fields. Its JSON outbound carries the same
  // name as its tag and points at the one shared server.
  ParsedSubscription parsed;
  nlohmann::json array = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    const QString name = prefix + u' ' + QString::number(i);
    parsed.nodes.append(NodeEntry{name, name, QStringLiteral("trojan://pw@h%1.example.com:443").arg(i)});
    array.push_back({{"type", "trojan"}, {"tag", name.toStdString()}, {"server", "h.example.com"},
                     {"server_port", 443}, {"password", "secret-password"}, {"tls", {{"enabled", true}}}});
  }
  // The direct outbound is the last element. BM_Refresh5000NodesAmong40000Tags depends on this
  // when it erases end() - 1.
  array.push_back({{"type", "direct"}, {"tag", "direct"}});
  parsed.outboundsJson = QString::fromStdString(array.dump());
  return parsed;
}

// 20 subscriptions, S0 to S19, of 2,000 nodes each: 40,000 node tags. The space after the prefix
// keeps "香港 1" node 0 apart from "香港 10" node 0.
PersistedState largeState() {
  PersistedState state;
  for (int s = 0; s < 20; ++s) {
    const ParsedSubscription parsed = nodes(QStringLiteral("香港 %1").arg(s), 2000);
    SubscriptionSource source;
    source.id = QStringLiteral("S%1").arg(s);
    source.url = QStringLiteral("https://p%1.example.com/sub").arg(s);
    source.nodes = parsed.nodes;
    source.outboundsJson = parsed.outboundsJson;
    state.subscriptions.append(source);
  }
  return state;
}

void BM_Load20SourcesOf2000Nodes(benchmark::State& st) {
  const PersistedState state = largeState();
  QtScheduler scheduler;
  SilentLog log;
  InstantFetcher fetcher;
  // The parser holds an empty result, since this benchmark only loads.
  FixedParser parser({});
  for (auto _ : st) {
    // A new store and repository each round make every load a first load. Copying the 40,000-node
    // state into the store is inside the timed region.
    MemoryStore store(state);
    DefaultSubscriptionRepository repo(store, fetcher, parser, log, scheduler);
    test_support::runUntilDone(repo.load());
    benchmark::DoNotOptimize(repo.snapshot().merged.entries.size());
  }
}
BENCHMARK(BM_Load20SourcesOf2000Nodes)->Unit(benchmark::kMillisecond);

void BM_Refresh5000NodesAmong40000Tags(benchmark::State& st) {
  QtScheduler scheduler;
  SilentLog log;
  InstantFetcher fetcher;
  // Half of the new names are taken by the first subscription and get suffixes.
  ParsedSubscription parsed = nodes(QStringLiteral("香港 0"), 2500);
  const ParsedSubscription fresh = nodes(QStringLiteral("日本"), 2500);
  parsed.nodes += fresh.nodes;
  auto outbounds = nlohmann::json::parse(parsed.outboundsJson.toStdString());
  // This drops the first list's trailing direct outbound before the second list is appended with
  // its own direct. The result holds 2,500 + 2,500 + 1 = 5,001 outbounds and ends in one direct.
  outbounds.erase(outbounds.end() - 1);
  for (auto& o : nlohmann::json::parse(fresh.outboundsJson.toStdString())) outbounds.push_back(o);
  parsed.outboundsJson = QString::fromStdString(outbounds.dump());
  FixedParser parser(parsed);
  PersistedState state = largeState();
  SubscriptionSource target;
  target.id = QStringLiteral("T");
  target.url = QStringLiteral("https://target.example.com/sub");
  // The target starts with no nodes, giving 21 subscriptions in all.
  state.subscriptions.append(target);
  MemoryStore store(state);
  DefaultSubscriptionRepository repo(store, fetcher, parser, log, scheduler);
  // Loaded once, outside the timed loop. Each round then refreshes T with the same 5,000 parsed
  // nodes.
  test_support::runUntilDone(repo.load());
  for (auto _ : st) {
    const bool applied = test_support::runUntilDone(repo.refresh(QStringLiteral("T")));
    // refresh reports whether it applied anything. A false result stops the benchmark with an
    // error rather than timing an empty refresh.
    if (!applied) st.SkipWithError("the refresh applied nothing");
  }
  // Read after the loop, so the counter reports the merged size the last refresh left.
  st.counters["merged"] = static_cast<double>(repo.snapshot().merged.entries.size());

}
BENCHMARK(BM_Refresh5000NodesAmong40000Tags)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace movaro

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
