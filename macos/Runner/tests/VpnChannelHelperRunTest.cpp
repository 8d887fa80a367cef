// bridge/vpn end to end: App's tunnel platform on one side of a messenger pair, the channel server
// on the other, its helper client talking to the real helper and stand-in engine in the helper
// tests' sandbox. The engine's nodes are listeners on loopback, so latency tests stay on the machine.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <algorithm>

#include "HelperInstallRig.h"
#include "HelperProbeSources.h"
#include "NetworkWatch.h"
#include "RunningApps.h"
#include "VpnChannelRig.h"
#include "app_version.h"
#include "core/async/fake_scheduler.h"
#include "platform/macos/mac_tunnel_platform.h"
#include "support/run_until_done.h"
#include "wire_tables.h"
#include "bundle_id.h"

namespace movaro::runner::testing {
namespace {

using namespace std::chrono_literals;
using channels::MethodResponse;
using channels::Value;

// A TCP listener on loopback that accepts nothing: connects to it succeed through the backlog.
class LoopbackNode {
 public:
  // Binding to port zero (sin_port is left zero by the value-initialised address) lets the kernel
  // pick a free port, which getsockname then reads back. The backlog of 64 lets the engine's
  // connects complete without any accept. Setup failures are EXPECTs, so a test goes on and fails
  // later rather than stopping here.
  LoopbackNode() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // The listener closes only here; n1 and n2 are the fixture's last members, so they are destroyed
  // before the rig and the rest.
  ~LoopbackNode() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Drives a coroutine task to its end on the calling thread and gives back its value. The
// two-minute limit is passed as 120000 milliseconds.
template <typename T>
T run(QCoro::Task<T> task) {
  return test_support::runUntilDone(std::move(task), std::chrono::milliseconds(std::chrono::minutes(2)));
}

// Whether `real` has the shape of `good`: the same JSON type, for maps every key of `good` with a
// value of its shape, for lists every element of the shape of `good`'s first.
bool sameShape(const Value& good, const Value& real, std::string& why, const std::string& at = "answer") {
  // Integers get their own name because type_name gives one name for every number. So a float
  // answer where App reads an integer fails: good 5 against real 5.0 sets why to "answer is
  // number, App reads integer: 5.0".
  const auto kind = [](const Value& v) { return v.is_number_integer() ? std::string("integer") : std::string(v.type_name()); };
  if (kind(good) != kind(real)) {
    why = at + " is " + kind(real) + ", App reads " + kind(good) + ": " + real.dump();
    return false;
  }
  // Only the keys of good are checked; extra keys in real are accepted. The path grows per level,
  // as in "answer.state".
  if (good.is_object()) {
    for (const auto& [key, value] : good.items()) {
      if (!real.contains(key)) {
        why = at + " lacks \"" + key + "\": " + real.dump();
        return false;
      }
      // The first mismatch ends the whole walk, so why names the deepest failing path and is not
      // overwritten by later keys.
      if (!sameShape(value, real[key], why, at + "." + key)) return false;
    }
  }
  // An empty list in good accepts any real list. Otherwise each real element must match good's
  // first element, and an empty real list passes.
  if (good.is_array() && !good.empty())
    for (const auto& element : real)
      if (!sameShape(good.front(), element, why, at + "[]")) return false;
  // On success why is left as it was.
  return true;
}

// Builds the whole chain once per test: the platform and the raw caller on the app side of the
// messenger pair, and the channel server on the native side over the rig's helper client.
class TunnelChannelRun : public ::testing::Test {
 protected:
  // Members are built in declaration order, so rig exists before paths, bundle and apps read from
  // it. Everything handed to channel is declared before it.
  TunnelChannelRun()
      : paths(SystemPaths::relocated(QString::fromStdString(rig.sandbox.root()), QStringLiteral(MACSIM_DIR))),
        bundle(rig.bundle + QStringLiteral("/Contents/MacOS/movaro")),
        apps(rig.sandbox.msRoot()),
        channel({*rig.client, check, network, bundle, paths, log}) {
    // The check gets its sources here, after every member is built and before the channel is
    // installed.
    check.setHelperSources(helperProbeSources(*rig.client, rig.clock));
    check.setConflictSources(conflictSources(apps, QStringLiteral(MOVARO_BUNDLE_ID)));
    // Until this call nothing answers on the pair, so platform and raw can only be used after
    // construction.
    channel.install(pair.native());
    // appVersion expects the kernel string "movaro-core 9.8.7 (t9)", built from the version and go
    // fields written here. QFile closes and flushes when info goes out of scope at the end of the
    // constructor.
    QFile info(rig.helperDir + QStringLiteral("/BUILD_INFO"));
    EXPECT_TRUE(info.open(QIODevice::WriteOnly | QIODevice::Truncate));
    info.write("version=9.8.7\nsource_revision=abc123\ngo=t9\n");
  }

  std::string config() const {
    const auto node = [](const char* tag, int port) {
      return nlohmann::json{{"type", "socks"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", port}};
    };
    return nlohmann::json{{"mode", "rule"}, {"outbounds", {node("n1", n1.port()), node("n2", n2.port())}}}.dump();
  }
  // The raw wire JSON of statusReport, unlike pollFor, which goes through the platform's parsing.
  Value status() { return raw.call("statusReport").value(); }
  // Polls as App does until a report `wanted` takes; none when it does not come. The helper
  // client's clock moves with the real one, at most a second a poll: the helper and the engine are
  // real processes, and a clock that ran ahead of them would let the client's own time limits (the
  // window in which a start's phases are awaited) pass before a loaded machine has got there.
  std::optional<TunnelStatusReport> pollFor(const std::function<bool(const TunnelStatusReport&)>& wanted,
                                            std::vector<TunnelState>* seen = nullptr) {
    // The clock moves by the real time since the last poll, capped at one second. A poll 2.5 s
    // after the previous one advances the client's clock by 1 s.
    std::optional<TunnelStatusReport> last;
    auto previous = std::chrono::steady_clock::now();
    const bool reached = helper::testing::eventually([&] {
      const auto now = std::chrono::steady_clock::now();
      rig.clock.advance(std::min<std::chrono::nanoseconds>(now - previous, 1s));
      previous = now;
      last = run(platform.queryStatus());
      // Only changes of state are recorded, so polls seeing connecting, connecting, connected
      // leave seen as [connecting, connected].
      if (last && seen && (seen->empty() || seen->back() != last->state)) seen->push_back(last->state);
      return last && wanted(*last);
    }, 90s);
    // After 90 s without the wanted report, the result is nullopt even if some report was read.
    return reached ? last : std::nullopt;
  }
  std::optional<TunnelStatusReport> pollUntil(TunnelState state, std::vector<TunnelState>* seen = nullptr) {
    return pollFor([state](const TunnelStatusReport& r) { return r.state == state; }, seen);
  }
  // Hosts the recording probe was asked about, in call order.
  std::vector<QString> probed() const { return probe.hosts(); }

  InstallRig rig;
  // Never advanced: no time limit of the checks fires while the real processes work.
  FakeScheduler scheduler;
  // The canned answer of every probe run. ordered_json keeps the key order as written.
  RecordingProbe probe{nlohmann::ordered_json{{"dns", "ok"}, {"http", {{"status", 204}, {"bodyMatched", false}}},
                                              {"tcp", "ok"}, {"diag", {"stand-in run"}}}};
  ConnectionCheck check{scheduler, probe.run()};
  // A fixed Wi-Fi path, which is why currentNetwork must report wifi on en0.
  NetworkWatch network{scheduler, std::make_unique<FixedPath>(wifiPath())};
  SystemPaths paths;
  BuildMainBundle bundle;
  MacsimRunningApps apps;
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  channels::MessengerPair pair;
  VpnChannel channel;
  MacTunnelPlatform platform{pair.app(), scheduler};
  // Sends bridge/vpn calls by method name and JSON arguments, bypassing the platform's types.
  RawVpn raw{pair.app()};
  LoopbackNode n1, n2;
};

// Every method of bridge/vpn, in the order a session uses them: from an empty machine through the
// installation, a connection with its controls and checks, to the stop.
TEST_F(TunnelChannelRun, EveryMethodAgainstTheRealHelper) {
  // The sandbox stands in for the user's home; the directories step expects its three paths under
  // it.
  const QString home = QString::fromStdString(rig.sandbox.root()) + QStringLiteral("/home");
  const QString support = home + QStringLiteral("/Library/Application Support/com.movaro.mobileclient.mac");
  const QString packagedCore = rig.helperDir + QStringLiteral("/movaro-core");
  // Steps share one fixture and depend on their predecessors' effects: the helper is installed
  // before start, and a connection exists before stats.
  struct Step {
    const char* name;
    std::function<void()> check;
  };
  const std::vector<Step> steps{
      {"appVersion",
       [&] {
         EXPECT_EQ(raw.call("appVersion"),
                   ok(Value{{"name", kAppVersion}, {"code", kAppBuild}, {"kernel", "movaro-core 9.8.7 (t9)"}}));
         EXPECT_EQ(run(platform.appInfo()), (AppInfo{QString::fromUtf8(kAppVersion), QString::number(kAppBuild),
                                                     QStringLiteral("movaro-core 9.8.7 (t9)"), QStringLiteral("macos")}));
       }},
      {"directories, twice",
       [&] {
         // Each directory is asked for twice, through the platform and raw. After both calls each
         // must exist with mode 0700; masking with 07777 drops the file-type bits of st_mode.
         const AppDirectories expected{support, home + QStringLiteral("/Library/Logs/Movaro"),
                                       home + QStringLiteral("/Library/Caches/com.movaro.mobileclient.mac")};
         EXPECT_EQ(run(platform.directories()), expected);
         const Value again = raw.call("directories").value();
         EXPECT_EQ(again, (Value{{"support", expected.support.toStdString()}, {"logs", expected.logs.toStdString()},
                                 {"cache", expected.cache.toStdString()}}));
         for (const auto& path : {expected.support, expected.logs, expected.cache}) {
           struct stat st{};
           ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
           EXPECT_EQ(st.st_mode & 07777, 0700u) << path.toStdString();
         }
       }},
      {"corePath", [&] { EXPECT_EQ(run(platform.corePath()), packagedCore); }},
      {"currentNetwork",
       [&] {
         EXPECT_EQ(run(platform.currentNetwork()), (NetworkSnapshot{NetworkKind::wifi, true, false, QStringLiteral("en0")}));
       }},
      {"helperProbe before the installation",
       [&] {
         // Before prepare, both the raw probe and the platform's preflight see no helper.
         EXPECT_EQ(raw.call("helperProbe").value().value("verdict", ""), "notInstalled");
         EXPECT_EQ(run(platform.preflight(TunnelMethod::tun)).helperVerdict, HelperVerdict::notInstalled);
       }},
      {"prepare installs the helper",
       [&] {
         // The install log is printed only on failure. Exactly one install prompt is expected, and
         // a second prepare must not raise another one.
         EXPECT_NO_THROW(run(platform.prepare(TunnelMethod::tun))) << rig.installLog().toStdString();
         EXPECT_EQ(rig.prompts().size(), 1u);
         EXPECT_EQ(rig.installedVersion(), "36");
         EXPECT_EQ(raw.call("prepare"), ok(true));
         EXPECT_EQ(rig.prompts().size(), 1u) << "the installed helper answers: no second dialog";
       }},
      {"helperProbe and detectNetworkConflicts",
       [&] {
         // After installation the helper is ready, and the sandbox shows no conflicting apps and
         // no foreign system proxy.
         const Value helper = raw.call("helperProbe").value();
         EXPECT_EQ(helper.value("verdict", ""), "ready") << helper.dump();
         const Value conflicts = raw.call("detectNetworkConflicts").value();
         EXPECT_EQ(conflicts.value("conflicts", Value()), Value::array()) << conflicts.dump();
         EXPECT_EQ(conflicts.value("foreignSystemProxy", Value()), false) << conflicts.dump();
         const TunnelPreflight preflight = run(platform.preflight(TunnelMethod::tun));
         EXPECT_EQ(preflight.helperVerdict, HelperVerdict::ready);
         EXPECT_EQ(preflight.foreignSystemProxy, false);
         EXPECT_TRUE(preflight.conflictingApps.isEmpty());
       }},
      {"start with an empty configuration sends nothing",
       [&] {
         // An empty configuration is refused before any call reaches the helper: the sandbox stays
         // stopped and no engine pid exists.
         try {
           run(platform.start(TunnelStartRequest{QString(), StartReason::user}));
           ADD_FAILURE() << "an empty configuration started";
         } catch (const MovaroFailure& failure) {
           EXPECT_EQ(failure.code(), FailureCode::tunnelStartFailed);
           EXPECT_EQ(failure.message(), QStringLiteral("配置为空"));
         }
         EXPECT_EQ(rig.sandbox.status(), "stopped");
         EXPECT_EQ(rig.sandbox.enginePid(), -1);
       }},
      {"start",
       [&] {
         // The engine holds after resolving its servers until the test lets it go on.
         rig.sandbox.setKnobs({{"stall_at", "resolve-servers"}, {"stall_until", rig.sandbox.root() + "/go-on"}});
         // Start returns while the engine is still held at resolve-servers; the next step releases
         // it.
         EXPECT_NO_THROW(run(platform.start(TunnelStartRequest{QString::fromStdString(config()), StartReason::user})));
       }},
      {"statusReport through the phases to connected",
       [&] {
         std::vector<TunnelState> seen;
         // The phase is polled while the engine is held, so the connecting state is seen for
         // certain. No node is active yet, and the raw report carries no activeTag key.
         const auto held = pollFor([](const TunnelStatusReport& r) { return r.phase == QStringLiteral("resolve-servers"); }, &seen);
         ASSERT_TRUE(held) << rig.sandbox.engineLog();
         EXPECT_EQ(held->state, TunnelState::connecting);
         EXPECT_EQ(held->activeTag, std::nullopt);
         EXPECT_EQ(status(), (Value{{"state", "connecting"}, {"lastError", ""}, {"phase", "resolve-servers"}}));
         // Creating the go-on file is what lets the stalled engine continue.
         std::ofstream(rig.sandbox.root() + "/go-on") << "";
         const auto report = pollUntil(TunnelState::connected, &seen);
         ASSERT_TRUE(report) << rig.sandbox.engineLog();
         EXPECT_EQ(report->state, TunnelState::connected) << rig.sandbox.engineLog();
         // The automatic choice before any delay is measured: the first node.
         EXPECT_EQ(report->activeTag, QStringLiteral("n1"));
         EXPECT_EQ(report->phase, QStringLiteral("ready"));
         EXPECT_EQ(report->lastError, std::nullopt);
         // Exactly two states in order: nothing other than connecting came before connected.
         EXPECT_EQ(seen, (std::vector<TunnelState>{TunnelState::connecting, TunnelState::connected}));
         EXPECT_EQ(status(), (Value{{"state", "connected"}, {"lastError", ""}, {"phase", "ready"}, {"activeTag", "n1"}}));
       }},
      {"stats",
       [&] {
         // Traffic arrives as one string of two decimal integers joined by a comma, such as
         // "120,4096".
         const Value stats = raw.call("stats").value();
         ASSERT_TRUE(stats.is_string()) << stats.dump();
         EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+,\\d+$")).match(QString::fromStdString(stats.get<std::string>())).hasMatch())
             << stats.dump();
         EXPECT_TRUE(run(platform.trafficRate()).has_value());
       }},
      {"switchNode to a known node",
       [&] {
         EXPECT_NO_THROW(run(platform.switchNode(QStringLiteral("n2"))));
         EXPECT_EQ(status().value("activeTag", ""), "n2");
       }},
      {"switchNode to an unknown node",
       [&] {
         // Raw answers success with the value "fail", and the platform turns that into
         // switchNodeFailed. The active node stays n2.
         EXPECT_EQ(raw.call("switchNode", Value{{"tag", "n9"}}), ok("fail"));
         try {
           run(platform.switchNode(QStringLiteral("n9")));
           ADD_FAILURE() << "the unknown node was taken";
         } catch (const MovaroFailure& failure) {
           EXPECT_EQ(failure.code(), FailureCode::switchNodeFailed);
         }
         EXPECT_EQ(status().value("activeTag", ""), "n2");
       }},
      {"setMode",
       [&] {
         // A raw setMode with no arguments answers "ok", while an unknown mode answers "fail".
         EXPECT_NO_THROW(run(platform.setMode(RoutingMode::global)));
         EXPECT_EQ(raw.call("setMode"), ok("ok"));
         EXPECT_EQ(raw.call("setMode", Value{{"mode", "sideways"}}), ok("fail"));
       }},
      {"urltest, then delays",
       [&] {
         // urltest only starts the measurement, so delays is polled until both tags appear. The
         // string is parsed without exceptions; bad JSON gives a value that is not an object, and
         // polling goes on.
         EXPECT_EQ(raw.call("urltest"), ok("ok"));
         Value table;
         EXPECT_TRUE(helper::testing::eventually([&] {
           const Value delays = raw.call("delays").value();
           table = delays.is_string() ? Value::parse(delays.get<std::string>(), nullptr, false) : Value();
           return table.is_object() && table.contains("n1") && table.contains("n2");
         })) << table.dump() << rig.sandbox.engineLog();
         EXPECT_TRUE(table.value("n1", Value()).is_number_integer()) << table.dump();
       }},
      {"urltestCancel",
       [&] {
         EXPECT_NO_THROW(run(platform.cancelConnectedUrlTest()));
         EXPECT_EQ(raw.call("urltestCancel"), ok(true));
       }},
      {"neLog",
       [&] {
         // maxBytes caps the tail: at most 1024 bytes come back.
         EXPECT_FALSE(run(platform.kernelLog()).isEmpty()) << "the engine writes its log where the helper client reads it";
         const Value tail = raw.call("neLog", Value{{"maxBytes", 1024}}).value();
         ASSERT_TRUE(tail.is_string());
         EXPECT_LE(tail.get<std::string>().size(), 1024u);
       }},
      {"environmentReport",
       [&] {
         const QStringList lines = run(platform.environmentReport());
         EXPECT_TRUE(lines.contains(QStringLiteral("实际装着的版本: 36"))) << lines.join(u'\n').toStdString();
         EXPECT_TRUE(lines.contains(QStringLiteral("内核子进程: ") + packagedCore)) << lines.join(u'\n').toStdString();
       }},
      {"physicalProbe",
       [&] {
         // A default request is unusable: no result comes back and the probe is never asked. Only
         // the usable request's DNS host reaches it.
         EXPECT_EQ(run(platform.physicalProbe(PhysicalProbeRequest{}, CancelToken())), std::nullopt);
         EXPECT_TRUE(probed().empty()) << "an unusable request never runs";
         PhysicalProbeRequest usable;
         usable.dnsHost = QStringLiteral("portal.test");
         usable.httpUrl = QUrl(QStringLiteral("http://portal.test/hotspot"));
         const auto result = run(platform.physicalProbe(usable, CancelToken()));
         ASSERT_TRUE(result);
         EXPECT_EQ(result->dns, ProbeStep::ok);
         EXPECT_EQ(result->diag, QStringList{QStringLiteral("stand-in run")});
         EXPECT_EQ(probed(), std::vector<QString>{QStringLiteral("portal.test")});
       }},
      {"readCrashLog and reload", [&] {
         // No crash log gives an empty string; reload is answered as not implemented.
         EXPECT_EQ(raw.call("readCrashLog"), ok(""));
         EXPECT_EQ(raw.call("reload", Value{{"config", config()}}), MethodResponse::notImplemented());
       }},
      {"stop",
       [&] {
         // A user stop ends in disconnected with no lastError, and the raw report then carries no
         // phase or activeTag.
         EXPECT_TRUE(run(platform.stop(StopReason::user)));
         const auto report = pollUntil(TunnelState::disconnected);
         ASSERT_TRUE(report);
         EXPECT_EQ(report->lastError, std::nullopt) << "the user's stop is no drop";
         EXPECT_EQ(status(), (Value{{"state", "disconnected"}, {"lastError", ""}}));
       }},
      {"abortStart",
       [&] {
         // abortStart after the stop is still accepted, which the channel's log confirms.
         EXPECT_TRUE(run(platform.abortStart()));
         EXPECT_TRUE(spinUntil([&] { return log->lines().contains(QStringLiteral("[Movaro] abortStart: accepted")); }))
             << log->lines().join(u'\n').toStdString();
       }},
  };
  // A fatal failure stops the run, because later steps need the state of earlier ones; EXPECT
  // failures let the remaining steps go on.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.check();
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// With no helper to talk to, every method still answers, with its neutral value.
TEST_F(TunnelChannelRun, WithTheHelperStopped) {
  // The helper is started and answers once before it is killed. SIGKILL's exit status is 128 + 9 =
  // 137.
  rig.sandbox.startHelper();
  EXPECT_EQ(status(), (Value{{"state", "disconnected"}, {"lastError", ""}}));
  ASSERT_EQ(rig.sandbox.stopHelper(SIGKILL), 128 + SIGKILL);
  // Each method with its arguments and the neutral answer expected when the helper is gone:
  // success with idle, true or null values, never an error.
  const std::vector<std::tuple<std::string, Value, MethodResponse>> rows{
      {"statusReport", nullptr, ok(Value{{"state", "disconnected"}, {"lastError", ""}})},
      {"stop", Value{{"reason", "user"}}, ok(true)},
      {"switchNode", Value{{"tag", "n1"}}, ok("idle")},
      {"setMode", Value{{"mode", "global"}}, ok("idle")},
      {"urltest", nullptr, ok("idle")},
      {"urltestCancel", nullptr, ok(true)},
      {"stats", nullptr, ok(nullptr)},
      {"delays", nullptr, ok(nullptr)},
      {"abortStart", nullptr, ok(true)},
  };
  for (const auto& [method, args, expected] : rows) EXPECT_EQ(raw.call(method, args), expected) << method;
  // The platform reads the neutral status as a plain disconnect without an error, and its stop
  // still succeeds.
  const auto report = run(platform.queryStatus());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->state, TunnelState::disconnected);
  EXPECT_EQ(report->lastError, std::nullopt);
  EXPECT_TRUE(run(platform.stop(StopReason::user)));
}

// The adapters' wire table of bridge/vpn, as App calls it, answered by the real server in the
// connected state: every answer has the shape App reads from the table's good answer.
TEST_F(TunnelChannelRun, TheAdaptersWireTableReplayed) {
  rig.sandbox.startHelper();
  // The table's rows are copied, so the placeholder configuration and the erased message change
  // only this copy.
  auto rows = test_support::vpnWireTable();
  // "message" of the helper probe comes only with a failed installation.
  for (auto& row : rows)
    if (row.method == "helperProbe") row.answer.erase("message");
  // The stops come last, so that the rows between see a connection.
  std::stable_partition(rows.begin(), rows.end(), [](const auto& r) { return r.method != "stop" && r.method != "abortStart"; });
  // The rows run with the stops moved last, keeping their relative order, so every row between
  // start and the stops sees a connection.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    Value args = row.arguments;
    // The table's configuration is a placeholder; the engine needs nodes.
    if (row.method == "start") args["config"] = config();
    // Every answer must be a success whose shape is that of the table's good answer; why names the
    // first mismatching path.
    const MethodResponse answer = raw.call(row.method, args);
    ASSERT_TRUE(answer.isSuccess()) << ::testing::PrintToString(answer);
    std::string why;
    EXPECT_TRUE(sameShape(row.answer, answer.value(), why)) << why;
    // Later rows need the tunnel up, so start is followed by polling until connected.
    if (row.method == "start") {
      ASSERT_TRUE(pollUntil(TunnelState::connected)) << rig.sandbox.engineLog();
    }
  }
  // Of all the rows, exactly one probe ran, for captive.example.
  EXPECT_EQ(probed(), std::vector<QString>{QStringLiteral("captive.example")});
  // The stops have ended before the sandbox goes.
  EXPECT_TRUE(spinUntil([&] { return !log->lines().isEmpty(); }));
  EXPECT_TRUE(pollUntil(TunnelState::disconnected));
}

}  // namespace
}  // namespace movaro::runner::testing
