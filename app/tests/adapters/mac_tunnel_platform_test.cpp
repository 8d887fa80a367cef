#include "platform/macos/mac_tunnel_platform.h"

#include <gtest/gtest.h>

#include "adapter_fixture.h"
#include "platform/macos/mac_failures.h"
#include "platform/macos/tunnel_wire.h"
#include "platform/platform_errors.h"
#include "printers.h"

namespace movaro {
namespace {

using channels::Value;
using test_support::launch;
using test_support::PeerAnswer;
using test_support::runUntilDone;

QString t(const char* text) {
  return QString::fromUtf8(text);
}

class VpnTest : public ::testing::Test {
 protected:
  VpnTest() { test_support::scriptGood(peer, test_support::vpnWireTable()); }

  template <typename T>
  T run(QCoro::Task<T> task) {
    return runUntilDone(std::move(task), fake);
  }
  void answer(const std::string& method, PeerAnswer a) { peer.script("bridge/vpn", method, std::move(a)); }
  Value lastArguments(const std::string& method) {
    const auto calls = peer.callsOf(method);
    return calls.empty() ? Value("<not called>") : calls.back().call.arguments;
  }

  channels::MessengerPair pair;
  FakeScheduler fake;
  test_support::ScriptedPeer peer{pair.native(), {"bridge/vpn"}};
  MacTunnelPlatform platform{pair.app(), fake};
};

// Queries give their neutral value for every bad answer of their row.
TEST_F(VpnTest, QueriesGiveTheirNeutralValueOnEveryBadAnswer) {
  struct Row {
    std::string method;
    Value::value_t goodType;  // answers of this type are readable, not bad
    std::function<bool(MacTunnelPlatform&, FakeScheduler&)> neutral;
  };
  const std::vector<Row> rows = {
      {"statusReport", Value::value_t::discarded,
       [](auto& p, auto& f) { return !runUntilDone(p.queryStatus(), f).has_value(); }},
      {"stats", Value::value_t::discarded,
       [](auto& p, auto& f) { return !runUntilDone(p.trafficRate(), f).has_value(); }},
      {"currentNetwork", Value::value_t::discarded,
       [](auto& p, auto& f) { return runUntilDone(p.currentNetwork(), f) == NetworkSnapshot{}; }},
      {"appVersion", Value::value_t::discarded,
       [](auto& p, auto& f) {
         return runUntilDone(p.appInfo(), f) == AppInfo{t("0.1.0"), QString(), QString(), t("macos")};
       }},
      {"neLog", Value::value_t::string,
       [](auto& p, auto& f) { return runUntilDone(p.kernelLog(), f).isEmpty(); }},
      {"stop", Value::value_t::boolean,
       [](auto& p, auto& f) { return !runUntilDone(p.stop(StopReason::user), f); }},
      {"abortStart", Value::value_t::boolean,
       [](auto& p, auto& f) { return !runUntilDone(p.abortStart(), f); }},
      {"urltest", Value::value_t::discarded,
       [](auto& p, auto& f) { return runUntilDone(p.connectedUrlTestAll(), f).isEmpty(); }},
      {"physicalProbe", Value::value_t::discarded,
       [](auto& p, auto& f) {
         return !runUntilDone(p.physicalProbe(PhysicalProbeRequest{}, CancelToken()), f);
       }},
  };
  for (const Row& row : rows) {
    for (const PeerAnswer& bad : test_support::badAnswers()) {
      if (bad.kind == PeerAnswer::Kind::success && bad.value.type() == row.goodType) continue;
      SCOPED_TRACE(row.method + " answered " + bad.describe());
      answer(row.method, bad);
      EXPECT_TRUE(row.neutral(platform, fake));
    }
  }
  // corePath is asked afresh until one answer is a usable path.
  for (const PeerAnswer& bad : test_support::badAnswers()) {
    if (bad.kind == PeerAnswer::Kind::success && bad.value.is_string()) continue;
    answer("corePath", bad);
    EXPECT_FALSE(run(platform.corePath()).has_value()) << bad.describe();
  }
  answer("corePath", PeerAnswer::ok(""));
  EXPECT_FALSE(run(platform.corePath()).has_value());
}

TEST_F(VpnTest, GoodAnswersAreDecoded) {
  const auto status = run(platform.queryStatus());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, TunnelState::connected);
  EXPECT_EQ(status->activeTag, t("node-a"));
  EXPECT_EQ(status->phase, t("ready"));
  EXPECT_FALSE(status->lastError);

  answer("statusReport",
         PeerAnswer::ok(Value{{"state", "disconnected"}, {"lastError", "dropped|utun7"}, {"activeTag", ""}}));
  const auto dropped = run(platform.queryStatus());
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->activeTag);
  EXPECT_EQ(dropped->lastError,
            MovaroFailure(FailureCode::tunnelDroppedBySystem, QString(), t("macos lastError: utun7")));

  EXPECT_EQ(run(platform.trafficRate()), (TrafficSample{1200, 3400}));
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::optional<TrafficSample>>>{
           {"10,-5", TrafficSample{10, 0}},
           {" 7 , 8 ", TrafficSample{7, 8}},
           {"10", std::nullopt},
           {"1,2,3", std::nullopt},
           {"a,b", std::nullopt},
           {"99999999999999999999,1", std::nullopt}}) {
    answer("stats", PeerAnswer::ok(text));
    EXPECT_EQ(run(platform.trafficRate()), expected) << text;
  }

  EXPECT_EQ(run(platform.currentNetwork()), (NetworkSnapshot{NetworkKind::wifi, false, true, t("en0")}));
  EXPECT_EQ(run(platform.appInfo()),
            (AppInfo{t("1.4.0"), t("140"), t("movaro-core 1.2.3 (t9)"), t("macos")}));
  for (const auto& [code, build] : std::vector<std::pair<Value, QString>>{{Value(0), QString()},
                                                                          {Value(12.0), QString()},
                                                                          {Value("12"), QString()},
                                                                          {Value(-3), QString()}}) {
    answer("appVersion", PeerAnswer::ok(Value{{"name", " "}, {"code", code}}));
    EXPECT_EQ(run(platform.appInfo()), (AppInfo{t("0.1.0"), build, QString(), t("macos")})) << code.dump();
  }

  EXPECT_EQ(run(platform.kernelLog()), t("engine log tail\n"));
  EXPECT_EQ(lastArguments("neLog"), (Value{{"maxBytes", 65536}}));
  EXPECT_EQ(run(platform.crashLog()), QString());
  EXPECT_EQ(run(platform.conflictingApps()), QStringList());
  EXPECT_TRUE(peer.callsOf("readCrashLog").empty());
}

TEST_F(VpnTest, StatusWithAnUnknownStateLeavesTheHintAlone) {
  answer("statusReport", PeerAnswer::ok(Value{{"state", "connected"}}));
  ASSERT_TRUE(run(platform.queryStatus()));
  answer("statusReport", PeerAnswer::ok(Value{{"state", "sleeping"}}));
  EXPECT_FALSE(run(platform.queryStatus()));
  // Still "connected": the tunnel counts as active, so the other-VPN flag is withheld.
  EXPECT_EQ(run(platform.preflight(TunnelMethod::tun)).otherVpn, std::nullopt);
  answer("statusReport", PeerAnswer::ok(Value{{"state", "disconnected"}}));
  ASSERT_TRUE(run(platform.queryStatus()));
  EXPECT_EQ(run(platform.preflight(TunnelMethod::tun)).otherVpn, true);
}

TEST_F(VpnTest, DirectoriesAreCachedAndMissingKeysFail) {
  answer("directories", PeerAnswer::ok(Value{{"support", "/s"}, {"logs", "/l"}}));
  try {
    run(platform.directories());
    ADD_FAILURE() << "no failure";
  } catch (const MovaroFailure& failure) {
    EXPECT_EQ(failure, MovaroFailure(FailureCode::platformCallFailed, QString(),
                                     t("平台调用失败：directories: 回包缺字段")));
  }
  answer("directories", PeerAnswer::notImplemented());
  try {
    run(platform.directories());
    ADD_FAILURE() << "no failure";
  } catch (const MovaroFailure& failure) {
    EXPECT_EQ(failure.code(), FailureCode::platformCallFailed);
    EXPECT_TRUE(failure.detail()->startsWith(t("平台调用失败：directories: ")))
        << failure.detail()->toStdString();
  }
  answer("directories", PeerAnswer::garbage());
  EXPECT_THROW(run(platform.directories()), MovaroFailure);

  answer("directories", PeerAnswer::ok(Value{{"support", "/s"}, {"logs", "/l"}, {"cache", "/c"}}));
  EXPECT_EQ(run(platform.directories()), (AppDirectories{t("/s"), t("/l"), t("/c")}));
  peer.clearCalls();
  answer("directories", PeerAnswer::error("x", "y"));
  EXPECT_EQ(run(platform.directories()), (AppDirectories{t("/s"), t("/l"), t("/c")}));
  EXPECT_TRUE(peer.calls().empty());

  EXPECT_EQ(run(platform.corePath()), t("/Applications/Movaro.app/Contents/Helpers/movaro-core"));
  answer("corePath", PeerAnswer::ok(nullptr));
  EXPECT_EQ(run(platform.corePath()), t("/Applications/Movaro.app/Contents/Helpers/movaro-core"));
}

TEST_F(VpnTest, CommandsTurnNativeFailuresIntoMovaroFailures) {
  using Run = std::function<QCoro::Task<>(MacTunnelPlatform&)>;
  const std::vector<std::pair<std::string, Run>> commands = {
      {"prepare", [](MacTunnelPlatform& p) { return p.prepare(TunnelMethod::tun); }},
      {"start", [](MacTunnelPlatform& p) { return p.start(TunnelStartRequest{QStringLiteral("{}")}); }},
  };
  for (const auto& [method, command] : commands) {
    for (const PeerAnswer& bad : test_support::badAnswers()) {
      SCOPED_TRACE(method + " answered " + bad.describe());
      answer(method, bad);
      std::optional<MovaroFailure> failure;
      try {
        run(command(platform));
      } catch (const MovaroFailure& caught) {
        failure = caught;
      }
      switch (bad.kind) {
        case PeerAnswer::Kind::success:
          EXPECT_FALSE(failure);  // the answer itself is not read
          break;
        case PeerAnswer::Kind::notImplemented:
          ASSERT_TRUE(failure);
          EXPECT_EQ(failure->code(), FailureCode::platformCallFailed);
          EXPECT_TRUE(
              failure->detail()->startsWith(t("平台调用失败：") + QString::fromStdString(method) + t(": ")));
          break;
        case PeerAnswer::Kind::garbage:
          ASSERT_TRUE(failure);
          EXPECT_EQ(failure->code(), FailureCode::platformCallFailed);
          EXPECT_TRUE(failure->detail()->startsWith(t("PlatformException(malformed_reply)")));
          break;
        default:
          ASSERT_TRUE(failure);
          EXPECT_EQ(*failure, MacFailures::fromPlatformException(
                                  channels::ChannelError(bad.code, bad.message, bad.value)));
          break;
      }
    }
  }
  answer("start", PeerAnswer::ok(true));
  run(platform.start(
      TunnelStartRequest{t("{\"a\":1}"), StartReason::autoReconnect, TunnelMethod::quick, 77}));
  EXPECT_EQ(lastArguments("start"), (Value{{"config", "{\"a\":1}"}, {"reason", "autoReconnect"}}));
  run(platform.stop(StopReason::removingSubscription));
  EXPECT_EQ(lastArguments("stop"), (Value{{"reason", "removingSubscription"}}));
}

TEST_F(VpnTest, ControlWordsOfSetModeAndSwitchNode) {
  run(platform.setMode(RoutingMode::global));
  EXPECT_EQ(lastArguments("setMode"), (Value{{"mode", "global"}}));
  run(platform.switchNode(t("东京 1")));
  EXPECT_EQ(lastArguments("switchNode"), (Value{{"tag", "东京 1"}}));

  const auto failureOf = [this](const std::string& method) -> std::optional<MovaroFailure> {
    try {
      if (method == "setMode") {
        run(platform.setMode(RoutingMode::global));
      } else {
        run(platform.switchNode(t("A")));
      }
    } catch (const MovaroFailure& failure) {
      return failure;
    }
    return std::nullopt;
  };
  answer("setMode", PeerAnswer::ok("fail"));
  EXPECT_EQ(failureOf("setMode"), MovaroFailure(FailureCode::setModeFailed, t("内核拒绝切到模式: global")));
  answer("switchNode", PeerAnswer::ok("fail"));
  EXPECT_EQ(failureOf("switchNode"), MovaroFailure(FailureCode::switchNodeFailed, t("内核拒绝切到线路: A")));
  answer("setMode", PeerAnswer::ok("idle"));
  EXPECT_EQ(failureOf("setMode"), MovaroFailure(FailureCode::platformCallFailed,
                                                t("隧道没在运行，setMode 没有执行"), t("setMode → idle")));
  for (const PeerAnswer& bad : test_support::badAnswers()) {
    SCOPED_TRACE(bad.describe());
    answer("switchNode", bad);
    const auto failure = failureOf("switchNode");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), FailureCode::platformCallFailed);
    if (bad.kind == PeerAnswer::Kind::success && !bad.value.is_string()) {
      EXPECT_EQ(failure->detail(), t("switchNode → null"));
    } else if (bad.kind != PeerAnswer::Kind::success) {
      EXPECT_TRUE(failure->detail()->startsWith(t("平台调用失败：switchNode: ")));
    }
  }
  EXPECT_THROW(run(platform.reload(t("{}"))), UnsupportedOperationError);
}

TEST_F(VpnTest, StopMarksTheTunnelLeavingWhileAStartIsUnanswered) {
  answer("start", PeerAnswer::never());
  auto started = launch(platform.start(TunnelStartRequest{t("{}")}));
  test_support::drainEvents();
  EXPECT_TRUE(run(platform.stop(StopReason::user)));
  // The hint is now "disconnecting": the tunnel counts as active, so otherVpn is withheld.
  answer("start", PeerAnswer::ok(true));
  EXPECT_EQ(run(platform.preflight(TunnelMethod::tun)).otherVpn, std::nullopt);
  EXPECT_FALSE(started.done());
}

TEST_F(VpnTest, AFailedStartClearsTheHintSoPreflightReportsOtherVpn) {
  answer("statusReport", PeerAnswer::ok(Value{{"state", "connecting"}}));
  run(platform.queryStatus());
  EXPECT_EQ(run(platform.preflight(TunnelMethod::tun)).otherVpn, std::nullopt);
  answer("start", PeerAnswer::error("start_failed", "配置为空"));
  EXPECT_THROW(run(platform.start(TunnelStartRequest{t("{}")})), MovaroFailure);
  EXPECT_EQ(run(platform.preflight(TunnelMethod::tun)).otherVpn, true);
}

TEST_F(VpnTest, PreflightDecodesBothAnswers) {
  const auto good = run(platform.preflight(TunnelMethod::tun));
  EXPECT_EQ(good.helperVerdict, HelperVerdict::ready);
  EXPECT_EQ(good.conflictingApps, QStringList{t("OtherProxy")});
  EXPECT_EQ(good.foreignSystemProxy, false);
  EXPECT_EQ(good.otherVpn, true);
  EXPECT_EQ(good.consent, VpnConsent::unknown);
  EXPECT_EQ(good.lines, (QStringList{t("helperProbe: ready"), t("pid 7"), t("scan ok")}));

  answer("helperProbe", PeerAnswer::ok(Value{{"verdict", "installFailed"}, {"message", "  "}}));
  answer("detectNetworkConflicts", PeerAnswer::ok(Value{{"conflicts", Value::array({"A", "", "B", "A", 3})},
                                                        {"foreignSystemProxy", "yes"}}));
  const auto odd = run(platform.preflight(TunnelMethod::tun));
  EXPECT_EQ(odd.helperVerdict, HelperVerdict::installFailed);
  EXPECT_EQ(odd.installFailure, std::nullopt);
  EXPECT_EQ(odd.conflictingApps, (QStringList{t("A"), t("B")}));
  EXPECT_EQ(odd.foreignSystemProxy, std::nullopt);

  answer("helperProbe", PeerAnswer::ok(Value{{"verdict", "installFailed"}, {"message", " 装不上 "}}));
  EXPECT_EQ(run(platform.preflight(TunnelMethod::tun)).installFailure, t("装不上"));
  answer("helperProbe", PeerAnswer::ok(Value{{"verdict", "appTooOld"}}));
  answer("detectNetworkConflicts", PeerAnswer::ok(Value{{"detail", "not a list"}}));
  const auto unknown = run(platform.preflight(TunnelMethod::tun));
  EXPECT_EQ(unknown.helperVerdict, std::nullopt);
  EXPECT_EQ(unknown.lines, QStringList{t("helperProbe: appTooOld")});
  answer("helperProbe", PeerAnswer::ok(Value::object()));
  EXPECT_EQ(run(platform.preflight(TunnelMethod::tun)).lines, QStringList{t("helperProbe: 无判词")});

  for (const PeerAnswer& bad : test_support::badAnswers()) {
    if (bad.kind == PeerAnswer::Kind::success && bad.value.is_object()) continue;
    SCOPED_TRACE(bad.describe());
    answer("helperProbe", bad);
    answer("detectNetworkConflicts", bad);
    const auto none = run(platform.preflight(TunnelMethod::tun));
    EXPECT_EQ(none.helperVerdict, std::nullopt);
    EXPECT_TRUE(none.conflictingApps.isEmpty());
    EXPECT_EQ(none.lines, (QStringList{t("helperProbe: 没问出来"), t("detectNetworkConflicts: 没问出来")}));
  }
}

TEST_F(VpnTest, PreflightEndsAtItsLimitWhenOneCallIsNeverAnswered) {
  answer("detectNetworkConflicts", PeerAnswer::never());
  const std::int64_t before = fake.monotonicMicros();
  const auto preflight = run(platform.preflight(TunnelMethod::tun));
  EXPECT_EQ(fake.monotonicMicros() - before, 5'500'000);
  EXPECT_EQ(preflight.helperVerdict, HelperVerdict::ready);
  EXPECT_EQ(preflight.lines.last(), t("detectNetworkConflicts: 没问出来"));
}

TEST_F(VpnTest, PhysicalProbeSendsTheRequestMapAndDecodesTheResult) {
  PhysicalProbeRequest request;
  request.dnsHost = t("captive.example");
  request.httpUrl = QUrl(t("http://captive.example/hotspot"));
  request.expectBody = t("Success");
  request.tcpTargets = {{t("192.0.2.1"), 443}};
  request.dnsTimeout = std::chrono::seconds(3);
  request.httpTimeout = std::chrono::seconds(5);
  request.tcpTimeout = std::chrono::seconds(3);
  request.maxBodyBytes = 4096;
  const auto result = run(platform.physicalProbe(request, CancelToken()));
  EXPECT_EQ(lastArguments("physicalProbe"), test_support::vpnWireTable()[15].arguments);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dns, ProbeStep::ok);
  EXPECT_EQ(std::get<CaptiveHttpReply>(result->http), (CaptiveHttpReply{200, std::nullopt, true}));
  EXPECT_EQ(result->tcp, ProbeStep::ok);
  EXPECT_EQ(result->diag, QStringList{t("en0")});

  struct Case {
    Value map;
    std::optional<PhysicalProbeResult> expected;
  };
  const std::vector<Case> cases = {
      {Value{{"dns", "ok"}, {"http", Value{{"error", "teapot"}}}},
       PhysicalProbeResult{
           ProbeStep::ok, CaptiveHttpFailure{ProbeFailure::other}, std::nullopt, std::nullopt, {}}},
      {Value{{"dns", "timedOut"},
             {"http", Value{{"error", "refused"}}},
             {"tcp", "denied"},
             {"captivePortal", true},
             {"validated", 1},
             {"diag", Value::array({"a", "", 5})}},
       PhysicalProbeResult{ProbeStep::timedOut,
                           CaptiveHttpFailure{ProbeFailure::refused},
                           ProbeStep::denied,
                           true,
                           {t("a")}}},
      {Value{{"dns", "ok"}, {"http", Value{{"status", 302}, {"location", ""}}}},
       PhysicalProbeResult{
           ProbeStep::ok, CaptiveHttpReply{302, std::nullopt, false}, std::nullopt, std::nullopt, {}}},
      {Value{{"dns", "ok"}, {"http", Value{{"status", 302.0}, {"error", "offline"}}}},
       PhysicalProbeResult{
           ProbeStep::ok, CaptiveHttpFailure{ProbeFailure::offline}, std::nullopt, std::nullopt, {}}},
      {Value{{"dns", "ok"}, {"http", Value{{"status", 1e300}}}},
       PhysicalProbeResult{
           ProbeStep::ok, CaptiveHttpFailure{ProbeFailure::other}, std::nullopt, std::nullopt, {}}},
      {Value{{"dns", "ok"}, {"http", Value{{"status", 4294967596LL}}}},
       PhysicalProbeResult{
           ProbeStep::ok, CaptiveHttpFailure{ProbeFailure::other}, std::nullopt, std::nullopt, {}}},
      {Value{{"dns", "ok"}}, std::nullopt},
      {Value{{"dns", "ok"}, {"http", "200"}}, std::nullopt},
      {Value{{"dns", "maybe"}, {"http", Value::object()}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map.dump());
    EXPECT_EQ(tunnel_wire::physicalProbeResultFromChannel(c.map), c.expected);
  }
}

TEST_F(VpnTest, PhysicalProbeGivesNoneAtItsLimitOrWhenCancelled) {
  answer("physicalProbe", PeerAnswer::never());
  const std::int64_t before = fake.monotonicMicros();
  EXPECT_FALSE(run(platform.physicalProbe(PhysicalProbeRequest{}, CancelToken())));
  EXPECT_EQ(fake.monotonicMicros() - before, 13'000'000);

  CancelToken cancelled;
  cancelled.cancel();
  peer.clearCalls();
  EXPECT_FALSE(run(platform.physicalProbe(PhysicalProbeRequest{}, cancelled)));
  EXPECT_TRUE(peer.callsOf("physicalProbe").empty());

  // The token fires after the call went out; a late good answer changes nothing.
  CancelToken token;
  auto probe = launch(platform.physicalProbe(PhysicalProbeRequest{}, token));
  test_support::drainEvents();
  EXPECT_FALSE(probe.done());
  token.cancel();
  EXPECT_TRUE(probe.done());
  EXPECT_FALSE(probe.take());
}

TEST_F(VpnTest, ANeverAnsweredCallStopsOnlyItself) {
  answer("statusReport", PeerAnswer::never());
  auto status = launch(platform.queryStatus());
  test_support::drainEvents();
  EXPECT_EQ(run(platform.trafficRate()), (TrafficSample{1200, 3400}));
  EXPECT_EQ(run(platform.currentNetwork()).iface, t("en0"));
  EXPECT_TRUE(run(platform.stop(StopReason::user)));
  fake.advance(std::chrono::hours(1));
  test_support::drainEvents();
  EXPECT_FALSE(status.done());
  EXPECT_EQ(peer.pendingAnswers(), 1);
}

TEST_F(VpnTest, EnvironmentReportAddsEnginePathAndClockOffset) {
  run(platform.setClockOffsetMs(-1500));
  EXPECT_EQ(run(platform.environmentReport()),
            (QStringList{t("helper: 1.2"), t("macOS 14"),
                         t("内核子进程: /Applications/Movaro.app/Contents/Helpers/movaro-core"),
                         t("时钟偏差: -1500ms（正 = 本机慢）")}));
  MacTunnelPlatform fresh(pair.app(), fake);
  answer("environmentReport", PeerAnswer::error("boom", "坏了"));
  answer("corePath", PeerAnswer::ok(nullptr));
  EXPECT_EQ(run(fresh.environmentReport()),
            (QStringList{t("environmentReport failed: boom: 坏了"),
                         t("内核子进程: 找不到（测速、订阅解析会失败，请重新安装沐岚）")}));
  answer("environmentReport", PeerAnswer::ok(Value::array({"", 3, "x"})));
  EXPECT_EQ(run(fresh.environmentReport()).first(), t("x"));
}

TEST_F(VpnTest, EventsAreDecodedAndOneSubscriptionServesAllListeners) {
  peer.serveEvents();
  QList<PlatformEvent> first;
  QList<PlatformEvent> second;
  Registration a = platform.events([&](const PlatformEvent& e) { first.append(e); });
  Registration b = platform.events([&](const PlatformEvent& e) { second.append(e); });
  test_support::drainEvents();
  EXPECT_EQ(peer.listens(), 1);

  for (const Value& event : test_support::eventsWireTable()) peer.sendEvent(event);
  peer.sendEventError("observer_failed", "坏了");
  for (const Value& bad :
       {Value("wake"), Value(Value::array()), Value{{"type", "tunnelState"}, {"state", "up"}},
        Value{{"type", "reboot"}}, Value{{"kind", "wifi"}}}) {
    peer.sendEvent(bad);
  }
  peer.sendEvent(Value{{"type", "network"}, {"kind", "satellite"}, {"expensive", 1}, {"iface", ""}});
  test_support::drainEvents();

  const QList<PlatformEvent> expected = {NetworkChanged{{NetworkKind::ethernet, false, false, t("en7")}},
                                         DeviceWoke{}, SystemClockChanged{}, TunnelStateHint{},
                                         NetworkChanged{{NetworkKind::other, false, false, std::nullopt}}};
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
  EXPECT_TRUE(peer.eventSinkActive());

  a.cancel();
  peer.sendEvent(Value{{"type", "wake"}});
  test_support::drainEvents();
  EXPECT_EQ(first.size(), expected.size());
  EXPECT_EQ(second.size(), expected.size() + 1);
  EXPECT_EQ(peer.listens(), 1);
}

TEST_F(VpnTest, ConnectedTestReturnsWhenEveryGroupTagIsPresent) {
  answer("start", PeerAnswer::ok(true));
  run(platform.start(TunnelStartRequest{t(
      R"({"proxy_group":"auto","groups":[{"name":"proxy","outbounds":["X"]},{"name":"auto","outbounds":["A","DIRECT","","B","REJECT",7]}]})")}));
  answer("delays", PeerAnswer::ok(R"({"A":80})"));
  auto all = launch(platform.connectedUrlTestAll());
  for (int second = 1; second <= 3; ++second) {
    test_support::drainEvents();
    fake.advance(std::chrono::seconds(1));
    test_support::drainEvents();
    EXPECT_FALSE(all.done()) << second;
  }
  answer("delays",
         PeerAnswer::ok(R"({"A":80,"B":95.4,"C":"120","D":"x","E":1e300,"F":"99999999999999999999"})"));
  fake.advance(std::chrono::seconds(1));
  test_support::drainEvents();
  ASSERT_TRUE(all.done());
  EXPECT_EQ(all.take(), (QHash<QString, int>{{t("A"), 80}, {t("B"), 95}, {t("C"), 120}}));
  EXPECT_EQ(peer.callsOf("delays").size(), 4u);
}

TEST_F(VpnTest, ConnectedTestWithoutGroupTagsWaitsForAStableTableOrThirtyPolls) {
  answer("delays", PeerAnswer::ok(R"({"A":1,"B":2,"C":3,"D":4,"E":5})"));
  const std::int64_t before = fake.monotonicMicros();
  EXPECT_EQ(run(platform.connectedUrlTestAll()).size(), 5);
  EXPECT_EQ(fake.monotonicMicros() - before, 9'000'000);

  answer("delays", PeerAnswer::ok(nullptr));
  const std::int64_t again = fake.monotonicMicros();
  EXPECT_TRUE(run(platform.connectedUrlTestAll()).isEmpty());
  EXPECT_EQ(fake.monotonicMicros() - again, 30'000'000);
}

TEST_F(VpnTest, BadDelaysAnswersAreEmptyTables) {
  for (const PeerAnswer& bad : test_support::badAnswers()) {
    SCOPED_TRACE(bad.describe());
    answer("delays", bad);
    const std::int64_t before = fake.monotonicMicros();
    EXPECT_TRUE(run(platform.connectedUrlTestAll()).isEmpty());
    EXPECT_EQ(fake.monotonicMicros() - before, 30'000'000);
  }
}

TEST_F(VpnTest, EveryBadEnvironmentAnswerStillGivesAReport) {
  run(platform.corePath());
  for (const PeerAnswer& bad : test_support::badAnswers()) {
    SCOPED_TRACE(bad.describe());
    answer("environmentReport", bad);
    const QStringList lines = run(platform.environmentReport());
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().startsWith(t("内核子进程: ")));
    if (bad.kind == PeerAnswer::Kind::success) {
      EXPECT_EQ(lines.size(), 1);
    } else {
      ASSERT_EQ(lines.size(), 2);
      EXPECT_TRUE(lines.first().startsWith(t("environmentReport failed: ")));
    }
  }
}

TEST_F(VpnTest, ConnectedTestReturnsAtOnceAfterACancel) {
  answer("delays", PeerAnswer::ok(R"({"A":1})"));
  auto all = launch(platform.connectedUrlTestAll());
  test_support::drainEvents();
  fake.advance(std::chrono::milliseconds(2500));
  test_support::drainEvents();
  EXPECT_FALSE(all.done());
  auto cancel = launch(platform.cancelConnectedUrlTest());
  test_support::drainEvents();
  ASSERT_TRUE(all.done());
  EXPECT_EQ(all.take(), (QHash<QString, int>{{t("A"), 1}}));
  EXPECT_TRUE(cancel.done());
  EXPECT_EQ(peer.callsOf("urltestCancel").size(), 1u);

  // Nothing of the peer's answer matters to a cancel.
  for (const PeerAnswer& bad : test_support::badAnswers()) {
    answer("urltestCancel", bad);
    run(platform.cancelConnectedUrlTest());
  }
}

TEST_F(VpnTest, SingleNodeTestBeforeAnyStartStartsNothing) {
  EXPECT_EQ(run(platform.connectedUrlTestOne(t("A"))), std::nullopt);
  EXPECT_TRUE(peer.callsOf("corePath").empty());
}

}  // namespace
}  // namespace movaro
