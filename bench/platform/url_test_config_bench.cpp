// The URL-test helpers on a large configuration: the proxy group's tags (read on the event loop at
// every start) and the cut-down configuration of one node.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "platform/macos/url_test_config.h"

namespace {

// A configuration of `count` nodes in one proxy group, some behind a detour, with the usual rest.
QString configuration(int count) {
  // outbounds collects every node and then DIRECT, while members collects the same names in the
  // same order for the one group. ordered_json keeps keys in the order they are inserted, so the
  // dumped text keeps that order.
  nlohmann::ordered_json outbounds = nlohmann::ordered_json::array();
  nlohmann::ordered_json members = nlohmann::ordered_json::array();
  for (int i = 0; i < count; ++i) {
    // Names are numbered from 1. With 10,000 nodes they run from 1 to 10000, so node i = 5001
    // carries the tag that BM_SingleLineUrlTestConfig asks for.
    const std::string name = "🇯🇵 东京 " + std::to_string(i + 1) + " | IEPL";
    nlohmann::ordered_json node = {{"name", name},
                                   {"type", i % 2 == 0 ? "vmess" : "trojan"},
                                   {"server", "node" + std::to_string(i) + ".example.net"},
                                   {"server_port", 443 + i % 1000},
                                   {"password", "correct horse battery staple"},
                                   {"tls", {{"enabled", true}, {"server_name", "node.example.net"}}}};
    // i % 50 == 1 picks i = 1, 51, 101 and so on: 200 of 10,000 nodes refer to the first node by
    // name. The benchmarked tag is one of them, since 5001 % 50 == 1.
    if (i % 50 == 1) node["detour"] = "🇯🇵 东京 1 | IEPL";
    outbounds.push_back(std::move(node));
    members.push_back(name);
  }
  // DIRECT goes last in both lists, so the group names every outbound in the configuration.
  members.push_back("DIRECT");
  outbounds.push_back({{"name", "DIRECT"}, {"type", "direct"}});
  nlohmann::ordered_json root = {
      {"log", {{"level", "info"}}},
      {"dns", {{"servers", {{{"tag", "remote"}, {"address", "tls://1.1.1.1"}}}}}},
      {"outbounds", std::move(outbounds)},
      {"groups", {{{"name", "proxy"}, {"type", "select"}, {"outbounds", std::move(members)}}}},
      {"route", {{"final", "proxy"}, {"rules", nlohmann::ordered_json::array()}}},
  };
  // dump() with no indent writes the whole configuration on one line.
  return QString::fromStdString(root.dump());
}

void BM_ProxyGroupTags(benchmark::State& state) {
  // The UTF-8 conversion happens once, outside the timed loop, so each round measures only
  // proxyGroupTags.
  const QByteArray config = configuration(static_cast<int>(state.range(0))).toUtf8();
  for (auto _ : state) benchmark::DoNotOptimize(movaro::url_test_config::proxyGroupTags(config));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * config.size());
}
BENCHMARK(BM_ProxyGroupTags)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SingleLineUrlTestConfig(benchmark::State& state) {
  const QString config = configuration(static_cast<int>(state.range(0)));
  // The tag of node i = 5001, which sits near the middle of the list and has a detour.
  const QString tag = QStringLiteral("🇯🇵 东京 5002 | IEPL");
  for (auto _ : state)
    benchmark::DoNotOptimize(movaro::url_test_config::singleLineUrlTestConfig(config, tag));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * config.size());
}
BENCHMARK(BM_SingleLineUrlTestConfig)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
