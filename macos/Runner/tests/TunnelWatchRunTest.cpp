/*
 * Runs the real helper in a sandbox against a scripted engine through InstallRig, and checks the
 * reason the tunnel watch records when a tunnel ends. Knobs passed to connect() steer the engine,
 * e.g. which marker line it writes to its log. pollUntil moves the rig's clock one second per poll
 * and asks for status until the watch has seen the wanted state. Each reason is a kind and a text
 * joined by |.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include "HelperInstallRig.h"

namespace movaro::runner::testing {
namespace {

using namespace std::chrono_literals;

// The real helper (already running, so nothing is installed) and the stand-in engine.
class TunnelWatchRun : public ::testing::Test {
 protected:
  void connect(const nlohmann::json& knobs = nlohmann::json::object()) {
    rig.sandbox.setKnobs(knobs);
    rig.sandbox.startHelper();
    // rig.start() returns nullopt on success, and with the helper already up it must not prompt
    // for anything.
    ASSERT_EQ(rig.start(), std::nullopt);
    EXPECT_TRUE(rig.prompts().empty());
  }
  // Polls as App does, a status answer per poll, until the watch has seen `state`.
  bool pollUntil(HelperState state) {
    // eventually() bounds the polling; each round is one second of rig time plus one status
    // request.
    return helper::testing::eventually([&] {
      rig.clock.advance(1s);
      return rig.status().first == state;
    });
  }
  QString lastError() { return rig.client->watch().lastError(); }

  InstallRig rig;
};

TEST_F(TunnelWatchRun, AKilledEngineIsADrop) {
  connect();
  ASSERT_TRUE(pollUntil(HelperState::connected));
  ASSERT_GT(rig.sandbox.enginePid(), 0);
  ::kill(rig.sandbox.enginePid(), SIGKILL);
  ASSERT_TRUE(pollUntil(HelperState::disconnected));
  EXPECT_EQ(lastError(), QStringLiteral("dropped|内核进程退出，日志里没有写原因")) << rig.sandbox.engineLog();
}

TEST_F(TunnelWatchRun, TheEnginesFatalLineIsTheReason) {
  connect({{"log_marker", "fatal"}});
  ASSERT_TRUE(pollUntil(HelperState::disconnected));
  EXPECT_EQ(lastError(), QStringLiteral("fatal|服务退出: 测试要求的致命错误")) << rig.sandbox.engineLog();
}

TEST_F(TunnelWatchRun, ADeadTunnelIsStoppedOnTheUsersBehalf) {
  connect({{"log_marker", "silent"}});
  // The engine keeps running; the watch's scan finds its line and stops the tunnel.
  ASSERT_TRUE(pollUntil(HelperState::disconnected)) << rig.sandbox.engineLog();
  EXPECT_EQ(lastError(), QStringLiteral("fatal|tun: 回程读取一直失败 (隧道回程已死)"));
  // fatalStopIssued shows the watch itself stopped the tunnel; a further status answer keeps the
  // recorded reason.
  EXPECT_TRUE(rig.client->watch().fatalStopIssued());
  rig.status();
  EXPECT_EQ(lastError(), QStringLiteral("fatal|tun: 回程读取一直失败 (隧道回程已死)"));
}

TEST_F(TunnelWatchRun, TheUsersStopLeavesNoReason) {
  connect();
  ASSERT_TRUE(pollUntil(HelperState::connected));
  // A stop through the rig counts as asked for, so the end that follows leaves lastError empty.
  EXPECT_TRUE(rig.stop());
  ASSERT_TRUE(pollUntil(HelperState::disconnected));
  EXPECT_EQ(lastError(), QString());
}

TEST_F(TunnelWatchRun, AGoneHelperIsReported) {
  connect();
  ASSERT_TRUE(pollUntil(HelperState::connected));
  // Killing the helper makes status unreachable; the reason then names the helper's socket path.
  rig.sandbox.stopHelper(SIGKILL);
  ASSERT_TRUE(pollUntil(HelperState::unreachable));
  EXPECT_EQ(lastError(), QStringLiteral("helperExited|连接服务进程不在了（") + rig.client->brand().socketPath() +
                             QStringLiteral(" 连不上）"));
}

}  // namespace
}  // namespace movaro::runner::testing
