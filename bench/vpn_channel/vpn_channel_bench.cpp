// The status poll end to end: App's tunnel platform asks "statusReport" over a messenger pair, the
// channel server asks the real helper (and, while connected, the stand-in engine's controller for
// the active node), and the report comes back. Connected: two helper exchanges; disconnected: one.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "CommandRunner.h"
#include "ConnectionCheck.h"
#include "HelperClient.h"
#include "HelperClock.h"
#include "MainBundle.h"
#include "NetworkWatch.h"
#include "RunnerLog.h"
#include "VpnChannel.h"
#include "channels/messenger_pair.h"
#include "core/async/fake_scheduler.h"
#include "platform/macos/mac_tunnel_platform.h"
#include "sandbox/helper_sandbox.h"
#include "support/run_until_done.h"

namespace movaro::runner {
namespace {

// Drops every line.
class QuietLog final : public RunnerLog {
 protected:
  void line(const QString&) override {}
};

// start ignores its callback, so NetworkWatch never receives a path.
class NoPath final : public PathMonitor {
 public:
  void start(std::function<void(const NetworkPath&)>) override {}
  void cancel() override {}
};

// Stores pointers to clock and runner, so both must outlive the HelperClient built from this
// setup.
HelperClientSetup setupFor(const SystemPaths& paths, HelperClock& clock, CommandRunner& runner) {
  HelperClientSetup setup(Brand(paths, std::nullopt));
  setup.clock = &clock;
  setup.runner = &runner;
  setup.log = [](const QString&) {};
  setup.acceptOwnUserPeer = true;
  return setup;
}

// The real helper started in its sandbox (nothing installed), and both ends of bridge/vpn.
struct Rig {
  // Members are built in declaration order: sandbox comes before paths, which reads
  // sandbox.root(), and clock and runner come before client, which points at them.
  Rig()
      : paths(SystemPaths::relocated(QString::fromStdString(sandbox.root()), QStringLiteral(MACSIM_DIR))),
        runner(paths),
        client(setupFor(paths, clock, runner)),
        channel({client, check, network, bundle, paths, std::make_shared<QuietLog>()}) {
    // MACSIM_ROOT is set before the helper starts.
    qputenv("MACSIM_ROOT", QByteArray::fromStdString(sandbox.msRoot()));
    sandbox.startHelper();
    // The channel server listens on the native side of the pair, and platform talks to it from the
    // app side.
    channel.install(pair.native());
  }

  std::optional<TunnelStatusReport> status() { return test_support::runUntilDone(platform.queryStatus()); }
  // Polls the status report repeatedly through eventually until it shows the wanted state.
  bool reaches(TunnelState state) {
    return helper::testing::eventually([&] {
      const auto report = status();
      return report && report->state == state;
    });
  }
  bool connect() {
    const std::string config =
        nlohmann::json{{"mode", "rule"},
                       {"outbounds", {{{"type", "socks"}, {"tag", "n1"}, {"server", "127.0.0.1"}, {"server_port", 9}}}}}
            .dump();
    test_support::runUntilDone(platform.start(TunnelStartRequest{QString::fromStdString(config), StartReason::user}));
    return reaches(TunnelState::connected);
  }
  bool disconnect() {
    test_support::runUntilDone(platform.stop(StopReason::user));
    return reaches(TunnelState::disconnected);
  }

  helper::testing::Sandbox sandbox;
  SystemPaths paths;
  SteadyHelperClock clock;
  ProcessCommandRunner runner;
  HelperClient client;
  FakeScheduler scheduler;
  ConnectionCheck check{scheduler, {}};
  NetworkWatch network{scheduler, std::make_unique<NoPath>()};
  BuildMainBundle bundle{QStringLiteral("/nowhere/movaro")};
  channels::MessengerPair pair;
  VpnChannel channel;
  MacTunnelPlatform platform{pair.app(), scheduler};
};

// Set by main only around RunSpecifiedBenchmarks; the benchmark reads it through this pointer.
Rig* rig = nullptr;

void StatusReportRoundTrip(benchmark::State& state) {
  const bool connected = state.range(0) == 1;
  // The tunnel is put into the measured state before the timed loop, so connecting and
  // disconnecting are not timed.
  if (!(connected ? rig->connect() : rig->disconnect())) {
    state.SkipWithError("the tunnel did not reach the state to measure");
    return;
  }
  const TunnelState expected = connected ? TunnelState::connected : TunnelState::disconnected;
  for (auto _ : state) {
    const auto report = rig->status();
    // When connected, the report must also carry an active tag; otherwise the run is marked
    // failed.
    if (!report || report->state != expected || (connected && !report->activeTag)) {
      state.SkipWithError("unexpected status report");
      break;
    }
  }
}
// Runs connected (1) first, then disconnected (0), against the same Rig.
BENCHMARK(StatusReportRoundTrip)->ArgName("connected")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace movaro::runner

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The Rig is built only after the argument check, so unknown arguments exit before the helper
  // starts; the pointer is cleared before the Rig is destroyed.
  movaro::runner::Rig rig;
  movaro::runner::rig = &rig;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  movaro::runner::rig = nullptr;
  return 0;
}
