// The root helper's memory at rest after connects: the real helper and stand-in engine in a
// temporary root, each iteration a start with a configuration of N nodes, the engine ready, and a
// stop. The figures are the helper's anonymous resident memory afterwards, not a time.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "sandbox/helper_sandbox.h"

namespace {

using movaro::helper::testing::eventually;
using movaro::helper::testing::Sandbox;
using nlohmann::json;

// A configuration as App sends it for `count` nodes on a few servers.
std::string configuration(int count) {
  json outbounds = json::array({{{"name", "direct"}, {"type", "direct"}}});
  json names = json::array();
  for (int i = 0; i < count; ++i) {
    const std::string name = "🇯🇵 日本 " + std::to_string(i + 1) + " | IEPL";
    outbounds.push_back({{"name", name},
                         {"password", "correct horse battery staple"},
                         {"server", "203.0.113." + std::to_string(1 + i % 50)},
                         {"server_port", 20000 + i % 5000},
                         {"tls", {{"alpn", {"h2", "http/1.1"}}, {"enabled", true}, {"server_name", "jp.example.net"}}},
                         {"type", "trojan"}});
    names.push_back(name);
  }
  return json{{"final", "proxy"},
              {"groups", {{{"name", "proxy"}, {"outbounds", names}, {"type", "selector"}}}},
              {"mode", "rule"},
              {"outbounds", outbounds},
              {"proxy_group", "proxy"}}
      .dump();
}

// Resident anonymous memory of a process in MB, from the kernel's own count.
double anonymousMegabytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stod(line.substr(8)) / 1024.0;
  }
  return -1;
}

void BM_HelperMemoryAfterConnects(benchmark::State& state) {
  Sandbox sandbox;
  sandbox.startHelper();
  const std::string config = configuration(static_cast<int>(state.range(0)));
  state.counters["anon_MB_start"] = anonymousMegabytes(sandbox.helperPid());
  for (auto _ : state) {
    const json reply = sandbox.ask({{"cmd", "start"}, {"config", config}});
    if (!reply.value("ok", false)) {
      state.SkipWithError(("start refused: " + reply.dump()).c_str());
      break;
    }
    const bool ready = eventually([&] { return sandbox.ask({{"cmd", "status"}}).value("phase", "") == "ready"; });
    sandbox.ask({{"cmd", "stop"}});
    const bool stopped = eventually([&] { return sandbox.status() == "stopped"; });
    if (!ready || !stopped) {
      state.SkipWithError("the engine did not come up and go down");
      break;
    }
  }
  state.counters["anon_MB_rest"] = anonymousMegabytes(sandbox.helperPid());
}
BENCHMARK(BM_HelperMemoryAfterConnects)
    ->Args({20})
    ->Args({5000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HelperMemoryAfterConnects)->Args({5000})->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
