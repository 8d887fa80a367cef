/*
 * Tests MacTunnelPlatform against a peer that answers each native method from a script. Each test
 * sets answers with answer(), drives the platform's coroutines with run() or launch(), and then
 * checks three things: decoded results, thrown MovaroFailure values, and the arguments recorded by
 * lastArguments(). Start, stop and status answers move a hint about tunnel activity, and preflight
 * reads that hint to decide whether to withhold otherVpn, so test order inside a case matters.
 * Time limits are measured on the fixture's fake clock (fake.monotonicMicros, fake.advance), and
 * event registrations are checked to share one peer subscription.
 */
#include "platform/macos/mac_tunnel_platform.h"

#include <gtest/gtest.h>

#include "platform/macos/mac_failures.h"
#include "platform/macos/tunnel_wire.h"
#include "platform/platform_errors.h"
#include "printers.h"
#include "vpn_test_fixture.h"

namespace movaro {
namespace {

// Every answer from badAnswers() is scripted in turn for each command, and the failure caught is
// compared against the rule for that answer's kind.
TEST_F(VpnTest, CommandsTurnNativeFailuresIntoMovaroFailures) {
  using Run = std::function<QCoro::Task<>(MacTunnelPlatform&)>;
  // Commands are held as functions so one loop can drive prepare and start with fixed arguments.
  const std::vector<std::pair<std::string, Run>> commands = {
      {"prepare", [](MacTunnelPlatform& p) { return p.prepare(TunnelMethod::tun); }},
      {"start", [](MacTunnelPlatform& p) { return p.start(TunnelStartRequest{QStringLiteral("{}")}); }},
  };
  for (const auto& [method, command] : commands) {
    for (const PeerAnswer& bad : test_support::badAnswers()) {
      SCOPED_TRACE(method + " answered " + bad.describe());
      // answer() replaces the script for this method, so each pass sees only the current bad
      // answer.
      answer(method, bad);
      std::optional<MovaroFailure> failure;
      try {
        // Only a MovaroFailure thrown out of run() is captured; any other exception type escapes
        // and fails the test.
        run(command(platform));
      } catch (const MovaroFailure& caught) {
        failure = caught;
      }
      switch (bad.kind) {
        case PeerAnswer::Kind::success:
          EXPECT_FALSE(failure);  // the answer itself is not read
          break;
        // A not-implemented answer becomes platformCallFailed, with a detail that starts with a
        // fixed prefix, then the method name, then ": ".
        case PeerAnswer::Kind::notImplemented:
          ASSERT_TRUE(failure);
          EXPECT_EQ(failure->code(), FailureCode::platformCallFailed);
          EXPECT_TRUE(
              failure->detail()->startsWith(t("平台调用失败：") + QString::fromStdString(method) + t(": ")));
          break;
        // Bytes that decode to no response also give platformCallFailed, with a detail starting
        // with the malformed_reply exception text.
        case PeerAnswer::Kind::garbage:
          ASSERT_TRUE(failure);
          EXPECT_EQ(failure->code(), FailureCode::platformCallFailed);
          EXPECT_TRUE(failure->detail()->startsWith(t("PlatformException(malformed_reply)")));
          break;
        // Every other kind must equal exactly what MacFailures::fromPlatformException builds from
        // the same code, message and details.
        default:
          ASSERT_TRUE(failure);
          EXPECT_EQ(*failure, MacFailures::fromPlatformException(
                                  channels::ChannelError(bad.code, bad.message, bad.value)));
          break;
      }
    }
  }
  // With a good answer, the start request's method and the number 77 do not appear on the wire;
  // only config and reason are sent, and the reason is sent by its enumerator name.
  answer("start", PeerAnswer::ok(true));
  run(platform.start(
      TunnelStartRequest{t("{\"a\":1}"), StartReason::autoReconnect, TunnelMethod::quick, 77}));
  EXPECT_EQ(lastArguments("start"), (Value{{"config", "{\"a\":1}"}, {"reason", "autoReconnect"}}));
  // stop sends only its reason, again by name.
  run(platform.stop(StopReason::removingSubscription));
  EXPECT_EQ(lastArguments("stop"), (Value{{"reason", "removingSubscription"}}));
}

TEST_F(VpnTest, ControlWordsOfSetModeAndSwitchNode) {
  // The routing mode and the node tag are sent as strings under the keys mode and tag.
  run(platform.setMode(RoutingMode::global));
  EXPECT_EQ(lastArguments("setMode"), (Value{{"mode", "global"}}));
  run(platform.switchNode(t("东京 1")));
  EXPECT_EQ(lastArguments("switchNode"), (Value{{"tag", "东京 1"}}));

  // Runs one of the two commands and returns the MovaroFailure it threw, or nullopt if it
  // finished.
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
  // The string answer "fail" becomes the command's own failure code, with a message that names the
  // requested mode or tag.
  answer("setMode", PeerAnswer::ok("fail"));
  EXPECT_EQ(failureOf("setMode"), MovaroFailure(FailureCode::setModeFailed, t("内核拒绝切到模式: global")));
  answer("switchNode", PeerAnswer::ok("fail"));
  EXPECT_EQ(failureOf("switchNode"), MovaroFailure(FailureCode::switchNodeFailed, t("内核拒绝切到线路: A")));
  // An "idle" answer is reported as platformCallFailed, and its detail pairs the method with the
  // answer text ("setMode → idle").
  answer("setMode", PeerAnswer::ok("idle"));
  EXPECT_EQ(failureOf("setMode"), MovaroFailure(FailureCode::platformCallFailed,
                                                t("隧道没在运行，setMode 没有执行"), t("setMode → idle")));
  // Every bad switchNode answer fails with platformCallFailed. A success that is not a string
  // reports its value as null, and an error keeps the platform-call prefix.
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
  // reload is not available here and throws UnsupportedOperationError rather than a MovaroFailure.
  EXPECT_THROW(run(platform.reload(t("{}"))), UnsupportedOperationError);
}

TEST_F(VpnTest, StopMarksTheTunnelLeavingWhileAStartIsUnanswered) {
  // A never answer holds start's reply, so the launched start stays suspended.
  answer("start", PeerAnswer::never());
  auto started = launch(platform.start(TunnelStartRequest{t("{}")}));
  // Draining lets the start call reach the peer before stop is issued.
  test_support::drainEvents();
  // stop still succeeds while start is waiting for its reply.
  EXPECT_TRUE(run(platform.stop(StopReason::user)));
  // The hint is now "disconnecting": the tunnel counts as active, so otherVpn is withheld.
  answer("start", PeerAnswer::ok(true));
  EXPECT_EQ(run(platform.preflight(TunnelMethod::tun)).otherVpn, std::nullopt);
  // Rescripting start does not release the held reply, so the first start never completes.
  EXPECT_FALSE(started.done());
}

TEST_F(VpnTest, AFailedStartClearsTheHintSoPreflightReportsOtherVpn) {
  // A connecting status sets the hint, so preflight withholds otherVpn.
  answer("statusReport", PeerAnswer::ok(Value{{"state", "connecting"}}));
  run(platform.queryStatus());
  EXPECT_EQ(run(platform.preflight(TunnelMethod::tun)).otherVpn, std::nullopt);
  // An error answer makes start throw and clears the hint; preflight then passes on the peer's
  // otherVpn value of true.
  answer("start", PeerAnswer::error("start_failed", "配置为空"));
  EXPECT_THROW(run(platform.start(TunnelStartRequest{t("{}")})), MovaroFailure);
  EXPECT_EQ(run(platform.preflight(TunnelMethod::tun)).otherVpn, true);
}

TEST_F(VpnTest, PreflightDecodesBothAnswers) {
  // The fixture's default answers give a ready helper, one conflicting app, no foreign proxy,
  // otherVpn true, unknown consent, and one line from helperProbe plus two from the scan.
  const auto good = run(platform.preflight(TunnelMethod::tun));
  EXPECT_EQ(good.helperVerdict, HelperVerdict::ready);
  EXPECT_EQ(good.conflictingApps, QStringList{t("OtherProxy")});
  EXPECT_EQ(good.foreignSystemProxy, false);
  EXPECT_EQ(good.otherVpn, true);
  EXPECT_EQ(good.consent, VpnConsent::unknown);
  EXPECT_EQ(good.lines, (QStringList{t("helperProbe: ready"), t("pid 7"), t("scan ok")}));

  // A message made only of whitespace leaves installFailure empty.
  answer("helperProbe", PeerAnswer::ok(Value{{"verdict", "installFailed"}, {"message", "  "}}));
  // The conflict list drops empty strings, non-strings and repeats while keeping first-seen order,
  // so ["A","","B","A",3] gives A, B. A foreignSystemProxy that is not a boolean becomes nullopt.
  answer("detectNetworkConflicts", PeerAnswer::ok(Value{{"conflicts", Value::array({"A", "", "B", "A", 3})},
                                                        {"foreignSystemProxy", "yes"}}));
  const auto odd = run(platform.preflight(TunnelMethod::tun));
  EXPECT_EQ(odd.helperVerdict, HelperVerdict::installFailed);
  EXPECT_EQ(odd.installFailure, std::nullopt);
  EXPECT_EQ(odd.conflictingApps, (QStringList{t("A"), t("B")}));
  EXPECT_EQ(odd.foreignSystemProxy, std::nullopt);

  // The install failure message is trimmed.
  answer("helperProbe", PeerAnswer::ok(Value{{"verdict", "installFailed"}, {"message", " 装不上 "}}));
  EXPECT_EQ(run(platform.preflight(TunnelMethod::tun)).installFailure, t("装不上"));
  // An unknown verdict gives no helperVerdict but still a line naming it. A conflicts answer
  // without a list adds no line.
  answer("helperProbe", PeerAnswer::ok(Value{{"verdict", "appTooOld"}}));
  answer("detectNetworkConflicts", PeerAnswer::ok(Value{{"detail", "not a list"}}));
  const auto unknown = run(platform.preflight(TunnelMethod::tun));
  EXPECT_EQ(unknown.helperVerdict, std::nullopt);
  EXPECT_EQ(unknown.lines, QStringList{t("helperProbe: appTooOld")});
  // An object without a verdict still yields a helperProbe line, carrying a fixed no-verdict text.
  answer("helperProbe", PeerAnswer::ok(Value::object()));
  EXPECT_EQ(run(platform.preflight(TunnelMethod::tun)).lines, QStringList{t("helperProbe: 无判词")});

  for (const PeerAnswer& bad : test_support::badAnswers()) {
    // Object successes are readable and are skipped. Every other bad answer to both calls gives no
    // verdict, no apps, and a fixed fallback line for each call.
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
  // One call is never answered, yet preflight returns after exactly 5,500,000 µs of fake time. It
  // keeps the other call's verdict and ends with the stuck call's fallback line.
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
  // The argument map built from the request must match entry 15 of the shared wire table.
  EXPECT_EQ(lastArguments("physicalProbe"), test_support::vpnWireTable()[15].arguments);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dns, ProbeStep::ok);
  // The default answer decodes to status 200, no location, and a matched body.
  EXPECT_EQ(std::get<CaptiveHttpReply>(result->http), (CaptiveHttpReply{200, std::nullopt, true}));
  EXPECT_EQ(result->tcp, ProbeStep::ok);
  EXPECT_EQ(result->diag, QStringList{t("en0")});

  // Pairs a raw result map with the expected decoded result, or with nullopt when the map as a
  // whole is unreadable.
  struct Case {
    Value map;
    std::optional<PhysicalProbeResult> expected;
  };
  // An unknown http error name becomes other, and an error key wins over a status. An empty
  // location counts as none. A status of 1e300, or 4294967596 (2^32 + 300, which would wrap to 300
  // in 32 bits), becomes an other failure. diag drops empty and non-string entries. A missing
  // http, a non-object http, or an unknown dns name make the whole map unreadable.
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
    // The decoder is called directly, with no peer involved.
    EXPECT_EQ(tunnel_wire::physicalProbeResultFromChannel(c.map), c.expected);
  }
}

TEST_F(VpnTest, PhysicalProbeGivesNoneAtItsLimitOrWhenCancelled) {
  // With no answer at all, the probe gives nullopt after 13,000,000 µs of fake time.
  answer("physicalProbe", PeerAnswer::never());
  const std::int64_t before = fake.monotonicMicros();
  EXPECT_FALSE(run(platform.physicalProbe(PhysicalProbeRequest{}, CancelToken())));
  EXPECT_EQ(fake.monotonicMicros() - before, 13'000'000);

  // A token that is already cancelled gives nullopt without sending physicalProbe at all.
  CancelToken cancelled;
  cancelled.cancel();
  // Calls are cleared so that callsOf sees only this attempt.
  peer.clearCalls();
  EXPECT_FALSE(run(platform.physicalProbe(PhysicalProbeRequest{}, cancelled)));
  EXPECT_TRUE(peer.callsOf("physicalProbe").empty());

  // The token fires after the call went out; a late good answer changes nothing.
  CancelToken token;
  // physicalProbe is still scripted as never, so this call stays pending.
  auto probe = launch(platform.physicalProbe(PhysicalProbeRequest{}, token));
  test_support::drainEvents();
  EXPECT_FALSE(probe.done());
  // Cancelling completes the probe right away, with no drain, and the result is nullopt.
  token.cancel();
  EXPECT_TRUE(probe.done());
  EXPECT_FALSE(probe.take());
}

TEST_F(VpnTest, ANeverAnsweredCallStopsOnlyItself) {
  // The status reply is held, while the other calls are answered normally.
  answer("statusReport", PeerAnswer::never());
  auto status = launch(platform.queryStatus());
  test_support::drainEvents();
  EXPECT_EQ(run(platform.trafficRate()), (TrafficSample{1200, 3400}));
  EXPECT_EQ(run(platform.currentNetwork()).iface, t("en0"));
  EXPECT_TRUE(run(platform.stop(StopReason::user)));
  // Even an hour of fake time does not end queryStatus. The held reply stays pending and is
  // counted.
  fake.advance(std::chrono::hours(1));
  test_support::drainEvents();
  EXPECT_FALSE(status.done());
  EXPECT_EQ(peer.pendingAnswers(), 1);
}

TEST_F(VpnTest, EventsAreDecodedAndOneSubscriptionServesAllListeners) {
  // serveEvents must come before the registrations so the peer can count their listen.
  peer.serveEvents();
  QList<PlatformEvent> first;
  QList<PlatformEvent> second;
  Registration a = platform.events([&](const PlatformEvent& e) { first.append(e); });
  Registration b = platform.events([&](const PlatformEvent& e) { second.append(e); });
  test_support::drainEvents();
  // Two registrations share a single listen on the peer.
  EXPECT_EQ(peer.listens(), 1);

  // After the table's events come an error event and malformed events (a bare string, an array, an
  // unknown tunnel state, an unknown type, no type). None of these reach the listeners, and the
  // sink stays active.
  for (const Value& event : test_support::eventsWireTable()) peer.sendEvent(event);
  peer.sendEventError("observer_failed", "坏了");
  for (const Value& bad :
       {Value("wake"), Value(Value::array()), Value{{"type", "tunnelState"}, {"state", "up"}},
        Value{{"type", "reboot"}}, Value{{"kind", "wifi"}}}) {
    peer.sendEvent(bad);
  }
  // An unknown kind becomes other, a non-boolean expensive becomes false, and an empty iface
  // becomes nullopt.
  peer.sendEvent(Value{{"type", "network"}, {"kind", "satellite"}, {"expensive", 1}, {"iface", ""}});
  test_support::drainEvents();

  const QList<PlatformEvent> expected = {NetworkChanged{{NetworkKind::ethernet, false, false, t("en7")}},
                                         DeviceWoke{}, SystemClockChanged{}, TunnelStateHint{},
                                         NetworkChanged{{NetworkKind::other, false, false, std::nullopt}}};
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
  EXPECT_TRUE(peer.eventSinkActive());

  // Cancelling one registration stops only its own deliveries. The shared subscription remains, so
  // no new listen happens.
  a.cancel();
  peer.sendEvent(Value{{"type", "wake"}});
  test_support::drainEvents();
  EXPECT_EQ(first.size(), expected.size());
  EXPECT_EQ(second.size(), expected.size() + 1);
  EXPECT_EQ(peer.listens(), 1);
}

}  // namespace
}  // namespace movaro
