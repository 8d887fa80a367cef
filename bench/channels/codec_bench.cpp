/*
 * Measures the method-call codec on one large message: encoding a "start" call that carries it as
 * arguments, and decoding those bytes back into a call. Each benchmark builds its input once,
 * before the timed loop, so the iterations time only the codec. The throughput figure is
 * iterations times the encoded size. A "bytes" counter reports that size, so runs with a changed
 * message stay comparable.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "channels/method_codec.h"

namespace movaro::channels {
namespace {

// About 1 MB in the shapes the channels carry: subscriptions with node lists,
// a configuration text, log lines and a few byte arrays.
Value largeMessage() {
  Value root = Value::object();
  Value subscriptions = Value::array();
  // Eight subscriptions of 300 nodes each give 2,400 node objects, which is most of the message's
  // structure.
  for (int s = 0; s < 8; ++s) {
    Value sub = Value::object();
    sub["id"] = "5F0C2A9E-8B1D-4C3A-9E7F-" + std::to_string(100000000000 + s);
    sub["url"] = "https://provider.example/sub/" + std::to_string(s) + "?token=abcdef0123456789";
    sub["autoUpdate"] = s % 2 == 0;
    sub["intervalSeconds"] = 43200;
    sub["usedRatio"] = 0.125 * s;
    Value nodes = Value::array();
    for (int n = 0; n < 300; ++n) {
      Value node = Value::object();
      node["tag"] = "香港 " + std::to_string(n) + " 🇭🇰";
      node["server"] = "node" + std::to_string(n) + ".provider.example";
      node["port"] = 10000 + n;
      node["link"] = "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@node" + std::to_string(n) +
                     ".provider.example:443?security=tls&type=ws&path=%2Fws#HK" + std::to_string(n);
      // Every seventh node (n = 0, 7, 14, …) gets a null latency, so the codec sees nulls mixed
      // with integers.
      node["latencyMs"] = n % 7 == 0 ? Value(nullptr) : Value(40 + n);
      nodes.push_back(std::move(node));
    }
    sub["nodes"] = std::move(nodes);
    // Each icon is 4,096 bytes filled with its subscription index, so byte arrays go through the
    // codec as binary values rather than as text.
    sub["icon"] = Value::binary(Bytes(4096, static_cast<std::uint8_t>(s)));
    subscriptions.push_back(std::move(sub));
  }
  root["subscriptions"] = std::move(subscriptions);
  // One 256 KiB string and, further down, a 128 KiB byte array give the message its bulk.
  root["config"] = std::string(256 * 1024, 'x');
  Value lines = Value::array();
  for (int i = 0; i < 1500; ++i) {
    lines.push_back("2024-06-01 12:00:00.000 [INFO] connection: 第 " + std::to_string(i) +
                    " 行 sample log text");
  }
  root["logTail"] = std::move(lines);
  root["state"] = Value::binary(Bytes(128 * 1024, 0x5a));
  return root;
}

void BM_EncodeCall(benchmark::State& state) {
  const Value message = largeMessage();
  std::size_t size = 0;
  for (auto _ : state) {
    Bytes bytes = encodeMethodCall("start", message);
    // The size is taken inside the loop, so it is the last encoding's size. The loop always
    // encodes the same message, so that size is also every encoding's size.
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  // For example, a 1 MB encoding run 100 times counts as 100 MB processed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeCall)->Unit(benchmark::kMillisecond);

void BM_DecodeCall(benchmark::State& state) {
  // The message is encoded once, outside the loop, so only the decode is timed.
  const Bytes bytes = encodeMethodCall("start", largeMessage());
  for (auto _ : state) {
    MethodCall call = decodeMethodCall(bytes);
    // Reading the argument count keeps the decoded call in use, so the decode cannot be dropped as
    // dead code.
    benchmark::DoNotOptimize(call.arguments.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeCall)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace movaro::channels

BENCHMARK_MAIN();
