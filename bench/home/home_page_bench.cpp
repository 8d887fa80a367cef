// The home page with one subscription of 5,000 nodes. With --scripted-run it instead shows
// that window connected, group expanded, and feeds one traffic sample a second on the real
// clock for 60 s (or the seconds given after it), then prints RSS and CPU time.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/async/qt_scheduler.h"
#include "engine_state_builders.h"
#include "pages/home_page.h"
#include "screen_harness.h"
#include "ui/node_group.h"

namespace {

using namespace movaro;

constexpr int kNodes = 5000;

// Reads VmRSS in kB from /proc/self/status. substr(6) drops the "VmRSS:" key, and stol skips the
// spaces and stops at " kB". Without that line the result is 0.
long rssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // User and system time are added, with their microsecond parts converted to seconds.
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

EngineState bigState() {
  EngineState state = test::engineStateOf(1, kNodes);
  // Latencies cycle from 50 to 449 every 400 nodes: node 401 gets 51.
  for (int i = 0; i < kNodes; ++i) state.subscriptions[0].nodes[i].latencyMs = 50 + i % 400;
  return state;
}

struct Window {
  explicit Window(bool expanded) {
    h.engine.setState(bigState());
    // The group is toggled before the page exists, so the page is built already expanded.
    if (expanded) h.controller->toggleGroup(QStringLiteral("s0"));
    // Inside a scroll area, as the shell shows pages.
    auto* layout = new QVBoxLayout(&h.window);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    page = new HomePage(*h.controller, LayoutProfile{MovaroPlatform::macos, 1040, 720}, {}, {});
    scroll->setWidget(page);
    layout->addWidget(scroll);
    h.window.resize(1040, 720);
    h.window.show();
    h.settle();
  }
  test::ScreenHarness h;
  HomePage* page;
};

void BM_BuildCollapsed(benchmark::State& state) {
  const long before = rssKb();
  for (auto _ : state) {
    // Each iteration builds and destroys a whole window. The RSS counter is the growth over all
    // iterations, so memory the teardown keeps shows up there.
    Window w(false);
    benchmark::DoNotOptimize(w.page);
  }
  state.counters["rss_growth_kb"] = static_cast<double>(rssKb() - before);
}
BENCHMARK(BM_BuildCollapsed)->Unit(benchmark::kMillisecond);

void BM_BuildExpanded(benchmark::State& state) {
  const long before = rssKb();
  for (auto _ : state) {
    Window w(true);
    benchmark::DoNotOptimize(w.page);
  }
  state.counters["rss_growth_kb"] = static_cast<double>(rssKb() - before);
}
BENCHMARK(BM_BuildExpanded)->Unit(benchmark::kMillisecond);

// Applies a state in which `changed` latencies differ from the shown ones: the controller's
// mapping, the page's rebuild on the next turn and the repaint.
void applyState(benchmark::State& state, int changed) {
  // The window is built once, outside the timed loop.
  Window w(true);
  const long before = rssKb();
  EngineState base = bigState();
  int round = 0;
  for (auto _ : state) {
    // Each round starts from the base state. The round number shifts the changed values, so they
    // differ from the previous round as well: node 0 gets 51 in round 1 and 52 in round 2. With
    // `changed` at 0, the state equals the one already shown.
    EngineState next = base;
    ++round;
    for (int i = 0; i < changed; ++i) next.subscriptions[0].nodes[i].latencyMs = 50 + (i + round) % 400;
    w.h.engine.setState(next);
    // The coalesced rebuild and the repaint it asks for.
    QApplication::processEvents();
  }
  state.counters["rss_growth_kb"] = static_cast<double>(rssKb() - before);
}

void BM_ApplyEveryLatencyChanged(benchmark::State& state) { applyState(state, kNodes); }
void BM_ApplyOneLatencyChanged(benchmark::State& state) { applyState(state, 1); }
void BM_ApplyNothingChanged(benchmark::State& state) { applyState(state, 0); }
BENCHMARK(BM_ApplyEveryLatencyChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyOneLatencyChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyNothingChanged)->Unit(benchmark::kMillisecond);

int scriptedRun(int seconds) {
  Window w(true);
  EngineState connected = bigState();
  connected.phase = DisplayPhase::connected;
  // connectedSince comes from the harness scheduler, the clock the page's connected state is built
  // against.
  connected.connectedSince = w.h.scheduler.now();
  w.h.engine.setState(connected);
  w.h.settle();
  const long rssStart = rssKb();
  const double cpuStart = cpuSeconds();
  QElapsedTimer wall;
  wall.start();
  // append returns the longer series, which replaces the old one before it is published.
  TrafficSeries series;
  int samples = 0;
  QtScheduler clock;
  // The tick runs on a QtScheduler, so samples follow the real clock; `tick` is held until the
  // function returns.
  Timer tick = clock.periodic(std::chrono::seconds(1), [&] {
    // Upload cycles through seven values from 20,000 to 26,000, and download through eleven values
    // from 300,000 to 700,000.
    series = series.append(TrafficSample{.up = 20000 + 1000 * (samples % 7), .down = 300000 + 40000 * (samples % 11)});
    w.h.engine.publishTraffic(series);
    // The event loop ends after `seconds` samples. A non-numeric argument gives 0, which quits
    // after the first sample.
    if (++samples >= seconds) QApplication::quit();
  });
  QApplication::exec();
  const double cpu = cpuSeconds() - cpuStart;
  const double elapsed = wall.elapsed() / 1000.0;
  std::printf("scripted run: %d samples in %.1f s; RSS %ld KB at start, %ld KB at end; CPU %.3f s = %.2f%% of one core\n",
              samples, elapsed, rssStart, rssKb(), cpu, 100.0 * cpu / elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The platform is set before QApplication is constructed, because the platform is picked at
  // construction.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  for (int i = 1; i < argc; ++i) {
    // The seconds, if given, follow the flag; without them the run lasts 60 samples.
    if (std::strcmp(argv[i], "--scripted-run") == 0) return scriptedRun(i + 1 < argc ? std::atoi(argv[i + 1]) : 60);
  }
  // Benchmark arguments are parsed only when no scripted run was asked for.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
