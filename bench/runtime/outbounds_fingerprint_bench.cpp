// The fingerprint that tells whether a running configuration's outbounds are stale, for a large
// catalogue: parse, drop plan lines, canonical JSON, SHA-256.
#include <benchmark/benchmark.h>

#include <string>

#include <QString>
#include <nlohmann/json.hpp>

#include "core/runtime/outbounds_fingerprint.h"

namespace {

// `count` node outbounds of mixed kinds, about 500 bytes each, plus a few plan lines.
QString outbounds(int count) {
  nlohmann::json list = nlohmann::json::array();
  // The one plan-like entry: a direct outbound whose tag and name read as remaining traffic. It
  // sits at the head of the list.
  list.push_back({{"type", "direct"}, {"tag", "剩余流量：120.5 GB"}, {"name", "剩余流量：120.5 GB"}});
  for (int i = 0; i < count; ++i) {
    // Numbers start at 1. Ports run from 20000 to 24999 and repeat every 5,000 nodes, so 10,000
    // nodes use each port twice.
    const std::string n = std::to_string(i + 1);
    nlohmann::json node = {{"tag", "🇯🇵 日本 " + n + " | IEPL 专线 x1.5"},
                           {"server", "jp-" + n + ".edge.example-provider.net"},
                           {"server_port", 20000 + i % 5000}};
    // Even nodes are vless with reality TLS, and odd nodes are vmess over websocket. All nodes of
    // one kind share the same fixed identifiers.
    if (i % 2 == 0) {
      node["type"] = "vless";
      node["uuid"] = "b831381d-6324-4d53-ad4f-8cda48b30811";
      node["flow"] = "xtls-rprx-vision";
      node["tls"] = {{"enabled", true},
                     {"server_name", "www.microsoft-cdn.example.com"},
                     {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                     {"reality", {{"enabled", true}, {"public_key", "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw"},
                                  {"short_id", "6ba85179e30d4fc2"}}}};
    } else {
      node["type"] = "vmess";
      node["uuid"] = "0c9a1f3e-7d6b-4a2e-9f1c-5b8d3e2a7c41";
      node["security"] = "auto";
      node["alter_id"] = 0;
      node["transport"] = {{"type", "ws"}, {"path", "/ray-" + n}, {"headers", {{"Host", "cdn-" + n + ".example.net"}}}};
      node["tls"] = {{"enabled", true}, {"server_name", "cdn-" + n + ".example.net"}, {"insecure", false}};
    }
    // Every node gets the same two trailing fields whatever its kind.
    node["domain_strategy"] = "prefer_ipv4";
    node["multiplex"] = {{"enabled", false}, {"protocol", "h2mux"}, {"max_connections", 4}, {"padding", false}};
    list.push_back(node);
  }
  return QString::fromStdString(list.dump());
}

void BM_OutboundsFingerprint(benchmark::State& state) {
  // Built once, outside the timed loop, so each round measures only outboundsFingerprint.
  const QString text = outbounds(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(movaro::outboundsFingerprint(text));
  // The UTF-8 size is worked out after the loop. The counter also reports that size on its own,
  // per run.
  state.SetBytesProcessed(state.iterations() * text.toUtf8().size());
  state.counters["bytes"] = static_cast<double>(text.toUtf8().size());
}
BENCHMARK(BM_OutboundsFingerprint)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
