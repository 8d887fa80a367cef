/*
 * Tests the query side of MacTunnelPlatform: what each query returns for bad answers, how good
 * answers are decoded, and how directories and corePath are cached. It also covers how the
 * environment report is assembled and how the connected URL test polls delays until it is
 * complete, times out, or is cancelled. The tests use the VpnTest fixture's scripted answers and
 * fake clock. Answers scripted earlier in a test stay in force for later calls, and cached values
 * outlive later answers.
 */
#include "platform/macos/mac_tunnel_platform.h"

#include <gtest/gtest.h>

#include "platform/macos/mac_failures.h"
#include "platform/platform_errors.h"
#include "printers.h"
#include "vpn_test_fixture.h"

namespace movaro {
namespace {

// Queries give their neutral value for every bad answer of their row.
TEST_F(VpnTest, QueriesGiveTheirNeutralValueOnEveryBadAnswer) {
  // Each row gives the peer method, the one answer type that counts as readable, and a check that
  // the query returned its neutral value.
  struct Row {
    std::string method;
    // nlohmann's value_t::discarded is never the type of a real answer, so rows using it skip no
    // success answers.
    Value::value_t goodType;  // answers of this type are readable, not bad
    std::function<bool(MacTunnelPlatform&, FakeScheduler&)> neutral;
  };
  // runUntilDone is given the fake scheduler along with the task, so rows whose queries wait on
  // time can still finish.
  const std::vector<Row> rows = {
      {"statusReport", Value::value_t::discarded,
       [](auto& p, auto& f) { return !runUntilDone(p.queryStatus(), f).has_value(); }},
      {"stats", Value::value_t::discarded,
       [](auto& p, auto& f) { return !runUntilDone(p.trafficRate(), f).has_value(); }},
      {"currentNetwork", Value::value_t::discarded,
       [](auto& p, auto& f) { return runUntilDone(p.currentNetwork(), f) == NetworkSnapshot{}; }},
      {"appVersion", Value::value_t::discarded,
       [](auto& p, auto& f) {
         // App info falls back to version "0.1.0", empty build and core strings, and platform
         // "macos".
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
      // A success of the row's good type is decoded rather than neutral, so it is left out of the
      // sweep.
      if (bad.kind == PeerAnswer::Kind::success && bad.value.type() == row.goodType) continue;
      SCOPED_TRACE(row.method + " answered " + bad.describe());
      answer(row.method, bad);
      EXPECT_TRUE(row.neutral(platform, fake));
    }
  }
  // corePath is asked afresh until one answer is a usable path.
  for (const PeerAnswer& bad : test_support::badAnswers()) {
    // String successes are skipped. Every other answer gives no path, and because nothing is
    // cached, the next call asks the peer again.
    if (bad.kind == PeerAnswer::Kind::success && bad.value.is_string()) continue;
    answer("corePath", bad);
    EXPECT_FALSE(run(platform.corePath()).has_value()) << bad.describe();
  }
  // An empty string is not a usable path either.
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

  // lastError "dropped|utun7" becomes tunnelDroppedBySystem, with the text after the bar carried
  // into the detail. An empty activeTag becomes none.
  answer("statusReport",
         PeerAnswer::ok(Value{{"state", "disconnected"}, {"lastError", "dropped|utun7"}, {"activeTag", ""}}));
  const auto dropped = run(platform.queryStatus());
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->activeTag);
  EXPECT_EQ(dropped->lastError,
            MovaroFailure(FailureCode::tunnelDroppedBySystem, QString(), t("macos lastError: utun7")));

  EXPECT_EQ(run(platform.trafficRate()), (TrafficSample{1200, 3400}));
  // stats text is "rx,tx". A negative field is clamped to 0 and spaces around fields are allowed.
  // A wrong field count, a non-number, or a value beyond 64 bits gives no sample.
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
  // The build is kept only for a positive integer code, so 0, 12.0, "12" and -3 all give an empty
  // build. A blank name falls back to "0.1.0".
  for (const auto& [code, build] : std::vector<std::pair<Value, QString>>{{Value(0), QString()},
                                                                          {Value(12.0), QString()},
                                                                          {Value("12"), QString()},
                                                                          {Value(-3), QString()}}) {
    answer("appVersion", PeerAnswer::ok(Value{{"name", " "}, {"code", code}}));
    EXPECT_EQ(run(platform.appInfo()), (AppInfo{t("0.1.0"), build, QString(), t("macos")})) << code.dump();
  }

  EXPECT_EQ(run(platform.kernelLog()), t("engine log tail\n"));
  // kernelLog asks neLog for at most 65536 bytes.
  EXPECT_EQ(lastArguments("neLog"), (Value{{"maxBytes", 65536}}));
  // crashLog and conflictingApps give empty values without asking the peer.
  EXPECT_EQ(run(platform.crashLog()), QString());
  EXPECT_EQ(run(platform.conflictingApps()), QStringList());
  EXPECT_TRUE(peer.callsOf("readCrashLog").empty());
}

TEST_F(VpnTest, StatusWithAnUnknownStateLeavesTheHintAlone) {
  answer("statusReport", PeerAnswer::ok(Value{{"state", "connected"}}));
  ASSERT_TRUE(run(platform.queryStatus()));
  // An unknown state gives no status and leaves the earlier connected hint in place.
  answer("statusReport", PeerAnswer::ok(Value{{"state", "sleeping"}}));
  EXPECT_FALSE(run(platform.queryStatus()));
  // Still "connected": the tunnel counts as active, so the other-VPN flag is withheld.
  EXPECT_EQ(run(platform.preflight(TunnelMethod::tun)).otherVpn, std::nullopt);
  answer("statusReport", PeerAnswer::ok(Value{{"state", "disconnected"}}));
  ASSERT_TRUE(run(platform.queryStatus()));
  EXPECT_EQ(run(platform.preflight(TunnelMethod::tun)).otherVpn, true);
}

TEST_F(VpnTest, DirectoriesAreCachedAndMissingKeysFail) {
  // A complete answer needs the cache key too. Without it, directories throws platformCallFailed
  // with an empty message.
  answer("directories", PeerAnswer::ok(Value{{"support", "/s"}, {"logs", "/l"}}));
  try {
    run(platform.directories());
    ADD_FAILURE() << "no failure";
  } catch (const MovaroFailure& failure) {
    EXPECT_EQ(failure, MovaroFailure(FailureCode::platformCallFailed, QString(),
                                     t("平台调用失败：directories: 回包缺字段")));
  }
  // Not-implemented and garbage answers also throw, and failed answers are not cached.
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

  // The first complete answer is cached: a later error answer is ignored and no call is even sent.
  answer("directories", PeerAnswer::ok(Value{{"support", "/s"}, {"logs", "/l"}, {"cache", "/c"}}));
  EXPECT_EQ(run(platform.directories()), (AppDirectories{t("/s"), t("/l"), t("/c")}));
  peer.clearCalls();
  answer("directories", PeerAnswer::error("x", "y"));
  EXPECT_EQ(run(platform.directories()), (AppDirectories{t("/s"), t("/l"), t("/c")}));
  EXPECT_TRUE(peer.calls().empty());

  // Once a path is obtained, a later null answer keeps the cached path.
  EXPECT_EQ(run(platform.corePath()), t("/Applications/Movaro.app/Contents/Helpers/movaro-core"));
  answer("corePath", PeerAnswer::ok(nullptr));
  EXPECT_EQ(run(platform.corePath()), t("/Applications/Movaro.app/Contents/Helpers/movaro-core"));
}

TEST_F(VpnTest, EnvironmentReportAddsEnginePathAndClockOffset) {
  // The peer's lines come first, followed by a line with the engine path and a line with the clock
  // offset set here, -1500 ms.
  run(platform.setClockOffsetMs(-1500));
  EXPECT_EQ(run(platform.environmentReport()),
            (QStringList{t("helper: 1.2"), t("macOS 14"),
                         t("内核子进程: /Applications/Movaro.app/Contents/Helpers/movaro-core"),
                         t("时钟偏差: -1500ms（正 = 本机慢）")}));
  // A new instance shares the same peer but starts with no cached path and no offset. With an
  // error report and a null path, it gives the error line and a not-found line, and no clock line.
  MacTunnelPlatform fresh(pair.app(), fake);
  answer("environmentReport", PeerAnswer::error("boom", "坏了"));
  answer("corePath", PeerAnswer::ok(nullptr));
  EXPECT_EQ(run(fresh.environmentReport()),
            (QStringList{t("environmentReport failed: boom: 坏了"),
                         t("内核子进程: 找不到（测速、订阅解析会失败，请重新安装沐岚）")}));
  // Empty and non-string array entries are dropped, so "x" becomes the first line.
  answer("environmentReport", PeerAnswer::ok(Value::array({"", 3, "x"})));
  EXPECT_EQ(run(fresh.environmentReport()).first(), t("x"));
}

TEST_F(VpnTest, ConnectedTestReturnsWhenEveryGroupTagIsPresent) {
  answer("start", PeerAnswer::ok(true));
  // The start config's proxy_group names "auto". Leaving out DIRECT, REJECT, empty strings and
  // non-strings from its outbounds leaves A and B as the tags to wait for.
  run(platform.start(TunnelStartRequest{t(
      R"({"proxy_group":"auto","groups":[{"name":"proxy","outbounds":["X"]},{"name":"auto","outbounds":["A","DIRECT","","B","REJECT",7]}]})")}));
  answer("delays", PeerAnswer::ok(R"({"A":80})"));
  auto all = launch(platform.connectedUrlTestAll());
  // Each second only A has a delay, so the test keeps polling.
  for (int second = 1; second <= 3; ++second) {
    test_support::drainEvents();
    fake.advance(std::chrono::seconds(1));
    test_support::drainEvents();
    EXPECT_FALSE(all.done()) << second;
  }
  // Once B is present the test returns. 95.4 rounds down to 95 and the numeric string "120" is
  // accepted. The non-numeric string, 1e300 and the overlong number are dropped, and tags outside
  // the group (C here) may still appear.
  answer("delays",
         PeerAnswer::ok(R"({"A":80,"B":95.4,"C":"120","D":"x","E":1e300,"F":"99999999999999999999"})"));
  fake.advance(std::chrono::seconds(1));
  test_support::drainEvents();
  ASSERT_TRUE(all.done());
  EXPECT_EQ(all.take(), (QHash<QString, int>{{t("A"), 80}, {t("B"), 95}, {t("C"), 120}}));
  // One delays call is made per polled second.
  EXPECT_EQ(peer.callsOf("delays").size(), 4u);
}

TEST_F(VpnTest, ConnectedTestWithoutGroupTagsWaitsForAStableTableOrThirtyPolls) {
  // Without a start, there are no group tags. An unchanging table of five ends the test after
  // 9,000,000 µs.
  answer("delays", PeerAnswer::ok(R"({"A":1,"B":2,"C":3,"D":4,"E":5})"));
  const std::int64_t before = fake.monotonicMicros();
  EXPECT_EQ(run(platform.connectedUrlTestAll()).size(), 5);
  EXPECT_EQ(fake.monotonicMicros() - before, 9'000'000);

  // A null table never becomes usable, so the test runs to its full 30,000,000 µs and returns
  // empty.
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
    // Every bad answer counts as an empty table and runs the full 30 seconds.
    EXPECT_EQ(fake.monotonicMicros() - before, 30'000'000);
  }
}

TEST_F(VpnTest, EveryBadEnvironmentAnswerStillGivesAReport) {
  // The path is cached first, so every report can end with the engine line.
  run(platform.corePath());
  for (const PeerAnswer& bad : test_support::badAnswers()) {
    SCOPED_TRACE(bad.describe());
    answer("environmentReport", bad);
    const QStringList lines = run(platform.environmentReport());
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().startsWith(t("内核子进程: ")));
    // Bad success answers add no lines of their own. Every other kind adds one failure line before
    // the engine line.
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
  // 2.5 s into polling, the test is still waiting.
  fake.advance(std::chrono::milliseconds(2500));
  test_support::drainEvents();
  EXPECT_FALSE(all.done());
  // A cancel ends the running test at once, with the table seen so far, and sends urltestCancel
  // once.
  auto cancel = launch(platform.cancelConnectedUrlTest());
  test_support::drainEvents();
  ASSERT_TRUE(all.done());
  EXPECT_EQ(all.take(), (QHash<QString, int>{{t("A"), 1}}));
  EXPECT_TRUE(cancel.done());
  EXPECT_EQ(peer.callsOf("urltestCancel").size(), 1u);

  // Nothing of the peer's answer matters to a cancel.
  for (const PeerAnswer& bad : test_support::badAnswers()) {
    // Every kind of answer to urltestCancel is accepted without a failure.
    answer("urltestCancel", bad);
    run(platform.cancelConnectedUrlTest());
  }
}

TEST_F(VpnTest, SingleNodeTestBeforeAnyStartStartsNothing) {
  // Before any start there is no config to test against, so nullopt comes back without even asking
  // for corePath.
  EXPECT_EQ(run(platform.connectedUrlTestOne(t("A"))), std::nullopt);
  EXPECT_TRUE(peer.callsOf("corePath").empty());
}

}  // namespace
}  // namespace movaro
