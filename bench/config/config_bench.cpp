// The engine configuration for large catalogues: building the object, and its canonical text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "core/config/kernel_config_target.h"
#include "core/storage/canonical_json.h"

namespace {

using movaro::KernelConfigOptions;
using movaro::KernelConfigPurpose;
using movaro::KernelConfigTarget;
using movaro::TargetKernelConfigBuilder;

// A catalogue of `count` nodes of mixed kinds, a few behind a detour, as a provider would send.
KernelConfigOptions catalogue(int count) {
  nlohmann::json outbounds = nlohmann::json::array();
  // The first outbound is the "direct" one that the detour nodes point to.
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  QStringList tags;
  for (int i = 0; i < count; ++i) {
    const std::string name = "🇭🇰 香港 " + std::to_string(i + 1) + " | IEPL";
    // Names are numbered from i + 1, so the first node is number 1. Ports are 443 + i % 1000, so
    // they repeat after 1,000 nodes: node 1000 gets 443 again.
    nlohmann::json node = {{"tag", name},
                           {"server", "node" + std::to_string(i) + ".example.net"},
                           {"server_port", 443 + i % 1000}};
    // Even indices become vmess nodes with a websocket transport, and odd ones trojan nodes with
    // TLS, so both branches of the builder are exercised.
    if (i % 2 == 0) {
      node["type"] = "vmess";
      node["uuid"] = "b831381d-6324-4d53-ad4f-8cda48b30811";
      node["transport"] = {{"type", "ws"}, {"path", "/ray"}, {"headers", {{"Host", "cdn.example.net"}}}};
    } else {
      node["type"] = "trojan";
      node["password"] = "correct horse battery staple";
      node["tls"] = {{"enabled", true}, {"server_name", "node.example.net"}, {"alpn", {"h2", "http/1.1"}}};
    }
    // Nodes 0, 50, 100, … go through a detour: 20 of every 1,000.
    if (i % 50 == 0) node["detour"] = "direct";
    outbounds.push_back(std::move(node));
    tags.append(QString::fromStdString(name));
  }
  KernelConfigOptions options;
  // The options carry the outbounds as serialized text, so every build starts by parsing it.
  // BM_ParseOutbounds times that parse alone.
  options.outboundsJson = QString::fromStdString(outbounds.dump());
  options.tags = tags;
  // tags.first() needs at least one node; every registered range is 1,000 or 10,000.
  options.selectedTag = tags.first();
  options.allowLocalNetwork = true;
  options.userRules = {
      {QStringLiteral("r1"), QStringLiteral("*.shop.example"), movaro::UserRuleAction::direct},
      {QStringLiteral("r2"), QStringLiteral("video.example"), movaro::UserRuleAction::proxy}};
  options.clockOffsetMs = 250;
  return options;
}

void BM_BuildConfig(benchmark::State& state) {
  // The catalogue is built before the loop, so its JSON construction is not timed.
  const KernelConfigOptions options = catalogue(static_cast<int>(state.range(0)));
  const TargetKernelConfigBuilder builder;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        builder.buildObject(options, std::nullopt, KernelConfigPurpose::connect, KernelConfigTarget::macos));
  }
  // Items are nodes, so rates read as nodes per second at either catalogue size.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildConfig)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_CanonicalEncodeConfig(benchmark::State& state) {
  // The object is built once, so this times only the canonical encoding. Added to BM_BuildConfig,
  // it should come close to BM_BuildConfigText.
  const nlohmann::json object =
      TargetKernelConfigBuilder().buildObject(catalogue(static_cast<int>(state.range(0))), std::nullopt,
                                              KernelConfigPurpose::connect, KernelConfigTarget::macos);
  for (auto _ : state) benchmark::DoNotOptimize(movaro::canonicalJsonEncode(object));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CanonicalEncodeConfig)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The whole text as the engine asks for it: build and encode.
void BM_BuildConfigText(benchmark::State& state) {
  const KernelConfigOptions options = catalogue(static_cast<int>(state.range(0)));
  const TargetKernelConfigBuilder builder;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        builder.build(options, std::nullopt, KernelConfigPurpose::connect, KernelConfigTarget::macos));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildConfigText)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Named steps, so that an instruction profile can single them out.
[[gnu::noinline]] std::string plainDump(const nlohmann::json& value) { return value.dump(); }
// toStdString makes a UTF-8 copy before the parse, so the conversion is counted with the parse.
[[gnu::noinline]] nlohmann::json parseOutbounds(const QString& text) { return nlohmann::json::parse(text.toStdString()); }

// The floor of the text: nlohmann's plain dump() of the same value, keys in its own order.
void BM_PlainDumpConfig(benchmark::State& state) {
  const nlohmann::json object =
      TargetKernelConfigBuilder().buildObject(catalogue(static_cast<int>(state.range(0))), std::nullopt,
                                              KernelConfigPurpose::connect, KernelConfigTarget::macos);
  // Compared with BM_CanonicalEncodeConfig, the difference is the cost of the canonical key order.
  for (auto _ : state) benchmark::DoNotOptimize(plainDump(object));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainDumpConfig)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// What the build reads first: the stored outbounds text, parsed.
void BM_ParseOutbounds(benchmark::State& state) {
  const KernelConfigOptions options = catalogue(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parseOutbounds(options.outboundsJson));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseOutbounds)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
