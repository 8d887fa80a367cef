/*
 * Tests HelperClient against a scripted socket server. The pure parts map status and phase to a
 * HelperState and decide from the version string whether the helper reports phases. The status,
 * start, stop and read commands are then checked for their replies, failures and timing. ClientRig
 * supplies the client with a controllable clock, an installer runner and captured logs, while
 * ScriptedServer answers requests through a given handler. Results come back through callbacks, so
 * each test spins until its callback has run before checking what it got.
 */
#include <gtest/gtest.h>

#include "HelperTestSupport.h"

namespace movaro::runner::testing {
namespace {

using namespace std::chrono_literals;

// Running with phase ready is connected whatever the awaiting flag; running with another phase is
// connecting. Running with no or empty phase is connecting while awaiting and connected otherwise.
// Stopping maps to disconnecting and stopped to disconnected, and an unknown or absent status to
// unknown, whatever the phase.
TEST(HelperCommands, StateFromStatusAndPhase) {
  struct Case {
    std::optional<QString> status, phase;
    bool awaiting;
    HelperState expected;
  };
  const QString running = QStringLiteral("running");
  const std::vector<Case> cases{
      {running, QStringLiteral("ready"), false, HelperState::connected},
      {running, QStringLiteral("ready"), true, HelperState::connected},
      {running, QStringLiteral("resolve-servers"), false, HelperState::connecting},
      {running, std::nullopt, true, HelperState::connecting},
      {running, QString(), true, HelperState::connecting},
      {running, std::nullopt, false, HelperState::connected},
      {QStringLiteral("stopping"), QStringLiteral("ready"), true, HelperState::disconnecting},
      {QStringLiteral("stopped"), QStringLiteral("ready"), false, HelperState::disconnected},
      {QStringLiteral("crashed"), std::nullopt, false, HelperState::unknown},
      {std::nullopt, QStringLiteral("ready"), false, HelperState::unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HelperClient::state(c.status, c.phase, c.awaiting), c.expected)
        << c.status.value_or("none").toStdString() << " / " << c.phase.value_or("none").toStdString();
}

// Versions 33 and up report the phase, and surrounding spaces or tabs and a leading + are
// accepted. A trailing newline, a minus sign, text, an empty string, no version and a number too
// large to read all count as no support.
TEST(HelperCommands, WhichHelperVersionsReportThePhase) {
  const std::vector<std::pair<std::optional<QString>, bool>> cases{
      {QStringLiteral("36"), true},     {QStringLiteral("33"), true},  {QStringLiteral(" 36 "), true},
      {QStringLiteral("\t+40"), true},  {QStringLiteral("32"), false}, {QString(), false},
      {QStringLiteral("abc"), false},   {std::nullopt, false},         {QStringLiteral("36\n"), false},
      {QStringLiteral("-36"), false},   {QStringLiteral("99999999999999999999999"), false},
  };
  for (const auto& [version, expected] : cases)
    EXPECT_EQ(HelperClient::reportsPhase(version), expected) << version.value_or("none").toStdString();
}

// Snapshot of one status callback; the defaults are what statusOf returns when no reply came.
struct Status {
  HelperState state = HelperState::unknown;
  std::optional<QString> phase;
};

Status statusOf(HelperClient& client) {
  std::optional<Status> got;
  // The callback may run later, so the result is stored and the loop spun until it is set.
  client.status([&](HelperState s, std::optional<QString> p) { got = Status{s, p}; });
  EXPECT_TRUE(spinUntil([&] { return got.has_value(); }));
  return got.value_or(Status{});
}

std::optional<StartFailure> startOf(HelperClient& client, const QString& config = QStringLiteral("{}")) {
  // The outer optional tells whether the callback ran, and the inner one is its failure, empty on
  // success. On a timeout the spin check fails and no failure is returned.
  std::optional<std::optional<StartFailure>> got;
  client.start(config, [&](std::optional<StartFailure> f) { got = f; });
  EXPECT_TRUE(spinUntil([&] { return got.has_value(); }));
  return got.value_or(std::nullopt);
}

// A phase is passed on only when the helper is running and the phase is non-empty. A stopped
// helper drops its phase, a reply without status is unknown, and a rig with no server is
// unreachable.
TEST(HelperCommands, StatusReplies) {
  struct Case {
    const char* reply;
    HelperState state;
    std::optional<QString> phase;
  };
  const std::vector<Case> cases{
      {R"({"ok":true,"status":"running","phase":"ready"})", HelperState::connected, QStringLiteral("ready")},
      {R"({"ok":true,"status":"stopped","phase":"ready"})", HelperState::disconnected, std::nullopt},
      {R"({"ok":true,"phase":"ready"})", HelperState::unknown, std::nullopt},
      {R"({"ok":true,"status":"running","phase":""})", HelperState::connected, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ClientRig rig;
    ScriptedServer server(rig.socketPath(), replyWith(c.reply));
    const auto s = statusOf(*rig.client);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.phase, c.phase);
  }
  ClientRig none;
  EXPECT_EQ(statusOf(*none.client).state, HelperState::unreachable);
}

// A helper that reports phases counts as connecting for 15 s after an accepted start while no
// phase arrives, then as connected, logging the fallback once per start.
TEST(HelperCommands, PhaseWindowAfterAnAcceptedStart) {
  ClientRig rig;
  // Version 36 marks the helper as phase-reporting, start is accepted, and every status says
  // running without a phase, so only the clock decides the state.
  ScriptedServer server(rig.socketPath(), [](int fd, const std::string& request) {
    if (request.find("version") != std::string::npos) return ScriptedServer::write(fd, R"({"ok":true,"data":"36"})");
    if (request.find("start") != std::string::npos) return ScriptedServer::write(fd, R"({"ok":true})");
    ScriptedServer::write(fd, R"({"ok":true,"status":"running"})");
  });
  ASSERT_EQ(startOf(*rig.client), std::nullopt);
  EXPECT_EQ(statusOf(*rig.client).state, HelperState::connecting);
  // 14900 ms is still inside the window; the next 100 ms reach 15000 ms exactly and flip the state
  // to connected.
  rig.clock.advance(14900ms);
  EXPECT_EQ(statusOf(*rig.client).state, HelperState::connecting);
  rig.clock.advance(100ms);
  EXPECT_EQ(statusOf(*rig.client).state, HelperState::connected);
  EXPECT_EQ(statusOf(*rig.client).state, HelperState::connected);
  const auto logs = rig.logs();
  // Two status calls after the window still leave exactly one fallback log line.
  ASSERT_EQ(std::count_if(logs.begin(), logs.end(), [](const QString& l) { return l.contains(QStringLiteral("按老口径算已连接")); }), 1);
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const QString& l) {
    return l == QStringLiteral("[Movaro] 小助手会报启动阶段,但受理 start 15 秒后 status 里仍没有 phase:按老口径算已连接");
  }));
}

// A StartFailure holds code, message and detail. A refusal gives start_failed, with the error text
// as message and that text after helper start: as detail. ok sent as a string is also a refusal,
// and a cut-off reply gives helper_no_answer with a fixed message.
TEST(HelperCommands, StartRefusedOrUnanswered) {
  struct Case {
    const char* name;
    ScriptedServer::Answer start;
    StartFailure expected;
  };
  const std::vector<Case> cases{
      {"refused with a text", replyWith(R"({"ok":false,"error":"busy: 同时在线的连接已达上限 64,请稍后再试"})"),
       {"start_failed", "busy: 同时在线的连接已达上限 64,请稍后再试", "helper start: busy: 同时在线的连接已达上限 64,请稍后再试"}},
      {"refused without a text", replyWith(R"({"ok":false})"), {"start_failed", "", "helper start: "}},
      {"ok is not a Boolean", replyWith(R"({"ok":"true"})"), {"start_failed", "", "helper start: "}},
      {"half an answer", replyWith(R"({"ok":tr)"),
       {"helper_no_answer", "连接服务没有响应（可能正在处理上一次的断开），请稍等几秒再试。", "start 往返超时或只收到半截"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRig rig;
    // The version request is answered with 36, so the client goes on to send start, which the
    // row's handler answers.
    ScriptedServer server(rig.socketPath(), [&](int fd, const std::string& request) {
      if (request.find("version") != std::string::npos) return ScriptedServer::write(fd, R"({"ok":true,"data":"36"})");
      c.start(fd, request);
    });
    EXPECT_EQ(startOf(*rig.client, QStringLiteral("{\"mode\":\"rule\"}")), c.expected);
    // The config travels as a JSON string inside the start request, so its quotes arrive escaped.
    EXPECT_NE(server.requests().back().find(R"("config":"{\"mode\":\"rule\"}")"), std::string::npos);
  }
}

// connectFailed twice: one installation, one pause, exactly one more start request, then
// "helper_unreachable"; the check's own installation is the start's only dialog.
TEST(HelperCommands, StartThatCannotConnectAfterTheInstallation) {
  ClientRig rig({}, true);
  // The installation run is reported as started with exit code 0, yet the socket still cannot be
  // reached afterwards.
  rig.runner.result.started = true;
  rig.runner.result.exitCode = 0;
  const auto failure = startOf(*rig.client);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, QStringLiteral("helper_unreachable"));
  EXPECT_EQ(failure->message, QString());
  EXPECT_EQ(failure->detail, QStringLiteral("装完仍连不上 ") + rig.client->brand().socketPath());
  // The runner is called once and the clock paused twice for 1200 ms each; the detail names the
  // socket path that stayed unreachable.
  EXPECT_EQ(rig.runner.calls.size(), 1u);
  EXPECT_EQ(rig.clock.pauses(), (std::vector<HelperClock::Duration>{1200ms, 1200ms}));
}

// Each case runs through both stop and stopNow. No server counts as stopped, a refusal passes on
// its error text or nothing, and an empty reply gives a fixed no-answer message. The client's
// watch records a stop request in every case, success or not.
TEST(HelperCommands, StopOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // none: no helper at all
    bool ok;
    std::optional<QString> message;
  };
  const std::vector<Case> cases{
      {"no helper installed", std::nullopt, true, std::nullopt},
      {"stopped", R"({"ok":true})", true, std::nullopt},
      {"refused", R"({"ok":false,"error":"foreign_owner: 另一位用户"})", false, QStringLiteral("foreign_owner: 另一位用户")},
      {"refused without text", R"({"ok":false})", false, std::nullopt},
      {"no answer", "", false, QStringLiteral("连接服务没有响应，断开可能没完成")},
  };
  for (const auto& c : cases) {
    for (const bool now : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (now ? " (stopNow)" : " (stop)"));
      ClientRig rig;
      std::unique_ptr<ScriptedServer> server;
      // Without a reply no server is started, so nothing listens on the socket.
      if (c.reply) server = std::make_unique<ScriptedServer>(rig.socketPath(), replyWith(*c.reply));
      std::optional<std::pair<bool, std::optional<QString>>> got;
      auto done = [&](bool ok, std::optional<QString> m) { got.emplace(ok, m); };
      now ? rig.client->stopNow(done) : rig.client->stop(done);
      ASSERT_TRUE(spinUntil([&] { return got.has_value(); }));
      EXPECT_EQ(got->first, c.ok);
      EXPECT_EQ(got->second, c.message);
      EXPECT_TRUE(rig.client->watch().stopRequested());
    }
  }
}

// All four reads go out on one rig, and the test waits for every callback. With no data, stats
// gives nothing, delays and currentProxy give {}, and run gives an empty text. With empty data
// only stats gives nothing, data present is passed on by all four, and ok false gives nothing
// everywhere.
TEST(HelperCommands, ReadingRequests) {
  struct Case {
    const char* reply;
    std::optional<QString> stats, delays, relayed;
  };
  const std::vector<Case> cases{
      {R"({"ok":true})", std::nullopt, QStringLiteral("{}"), QString()},
      {R"({"ok":true,"data":""})", std::nullopt, QString(), QString()},
      {R"({"ok":true,"data":"{\"a\":1}"})", QStringLiteral("{\"a\":1}"), QStringLiteral("{\"a\":1}"), QStringLiteral("{\"a\":1}")},
      {R"({"ok":false,"data":"x"})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ClientRig rig;
    ScriptedServer server(rig.socketPath(), replyWith(c.reply));
    std::vector<std::optional<QString>> got(4);
    int done = 0;
    // The comma operator stores the value and counts the call in one expression.
    rig.client->stats([&](std::optional<QString> v) { got[0] = v, ++done; });
    rig.client->delays([&](std::optional<QString> v) { got[1] = v, ++done; });
    rig.client->currentProxy([&](std::optional<QString> v) { got[2] = v, ++done; });
    rig.client->run({{"cmd", "switchNode"}, {"tag", "n1"}}, 12, [&](std::optional<QString> v) { got[3] = v, ++done; });
    ASSERT_TRUE(spinUntil([&] { return done == 4; }));
    EXPECT_EQ(got[0], c.stats);
    EXPECT_EQ(got[1], c.delays);
    EXPECT_EQ(got[2], c.delays);
    EXPECT_EQ(got[3], c.relayed);
  }
}

// The quick stop does not wait behind a start that waits for its answer.
TEST(HelperCommands, StopNowPassesAWaitingStart) {
  ClientRig rig;
  std::atomic<bool> release{false};
  // The start handler holds its connection until release is set, so the start stays waiting for
  // its answer.
  ScriptedServer server(rig.socketPath(), [&](int fd, const std::string& request) {
    if (request.find("version") != std::string::npos) return ScriptedServer::write(fd, R"({"ok":true,"data":"36"})");
    if (request.find("\"start\"") != std::string::npos)
      while (!release) std::this_thread::sleep_for(5ms);
    ScriptedServer::write(fd, R"({"ok":true})");
  });
  bool started = false;
  rig.client->start(QStringLiteral("{}"), [&](std::optional<StartFailure> f) { started = !f; });
  // Two requests, the version query and the start, mean the start is now blocked at the server.
  ASSERT_TRUE(spinUntil([&] { return server.requests().size() == 2; }));
  std::optional<bool> stopped;
  rig.client->stopNow([&](bool ok, std::optional<QString>) { stopped = ok; });
  // stopNow must finish within 20 s while the start is still blocked, and the start callback has
  // not run yet.
  EXPECT_TRUE(spinUntil([&] { return stopped.has_value(); }, 20s));
  EXPECT_EQ(stopped, true);
  EXPECT_FALSE(started);
  // Once released, the start gets its ok and reports success.
  release = true;
  EXPECT_TRUE(spinUntil([&] { return started; }));
}

}  // namespace
}  // namespace movaro::runner::testing
