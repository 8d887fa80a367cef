// The relayed verbs through the real helper to the stand-in engine's controller.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "engine_run_fixture.h"

namespace movaro::helper::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes them from the backlog),
// or, once closed, refuses them.
class LoopbackPort {
 public:
  // addr{} leaves the port 0, so bind takes a free port chosen by the kernel, and getsockname
  // reports it. The backlog of 128 lets probes connect with no accept ever called.
  LoopbackPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 128);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackPort() { closeNow(); }
  // The port number stays known after closing, so a node can point at it and have its connections
  // refused.
  void closeNow() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

json node(const std::string& name, int port) {
  return {{"type", "shadowsocks"}, {"name", name}, {"server", "127.0.0.1"}, {"server_port", port}};
}

// A configuration as App builds it: the nodes and the selector group "proxy" over them.
std::string configWith(const std::vector<std::pair<std::string, int>>& nodes) {
  json outbounds = json::array();
  json names = json::array();
  for (const auto& [name, port] : nodes) {
    outbounds.push_back(node(name, port));
    names.push_back(name);
  }
  // Dumped to text because the start command carries its configuration as a string.
  return json{{"mode", "rule"},
              {"outbounds", outbounds},
              {"groups", {{{"type", "selector"}, {"name", "proxy"}, {"outbounds", names}}}},
              {"final", "proxy"}}
      .dump();
}

// Scans the engine log for every match of the pattern and returns the largest captured number, or
// 0 if nothing matches.
int highestProbePeak(const std::string& engineLog) {
  static const std::regex peak("延迟测试同时在跑: (\\d+)");
  int highest = 0;
  for (auto it = std::sregex_iterator(engineLog.begin(), engineLog.end(), peak); it != std::sregex_iterator();
       ++it) {
    highest = std::max(highest, std::stoi((*it)[1]));
  }
  return highest;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Searching on from the end of each match counts occurrences without overlap: "aa" occurs once
  // in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class RelayedVerbsRun : public ::testing::Test {
 protected:
  // The reply must be exactly ok with status running. The test then waits for phase ready, because
  // the relayed verbs need the engine's controller up; both logs are printed on failure.
  void startEngine(const std::string& config) {
    const auto reply = sandbox_.ask({{"cmd", "start"}, {"config", config}});
    ASSERT_EQ(reply, json({{"ok", true}, {"status", "running"}}))
        << sandbox_.helperLog() << sandbox_.engineLog();
    ASSERT_TRUE(eventually([&] {
      return sandbox_.ask({{"cmd", "status"}}).value("phase", "") == "ready";
    })) << sandbox_.engineLog();
  }
  // Sends the verb with its arg and returns the reply's data field. A reply without ok true fails
  // the test but lets it go on.
  std::string data(const std::string& verb, const std::string& arg = {}) {
    const auto reply = sandbox_.ask({{"cmd", verb}, {"arg", arg}});
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    return reply.value("data", "");
  }
  json delays() { return json::parse(data("delays")); }

  Sandbox sandbox_;
};

TEST_F(RelayedVerbsRun, StatsGivesZeroThenTheRatesOfTheEnginesTotals) {
  const auto totals = sandbox_.msRoot() + "/traffic.json";
  sandbox_.setKnobs({{"traffic_file", totals}});
  std::ofstream(totals) << R"({"up":1000,"down":2000})";
  sandbox_.startHelper();
  LoopbackPort server;
  startEngine(configWith({{"n1", server.port()}}));

  // The first sample has nothing before it, so both rates are 0.
  EXPECT_EQ(data("stats"), "0,0");
  std::ofstream(totals) << R"({"up":4000,"down":2500})";
  const auto rates = data("stats");
  const auto comma = rates.find(',');
  ASSERT_NE(comma, std::string::npos) << rates;
  const long long up = std::stoll(rates.substr(0, comma));
  const long long down = std::stoll(rates.substr(comma + 1));
  // 3000 and 500 bytes over the same interval, each cut to an integer.
  EXPECT_GT(down, 0) << rates;
  // Up grew by 3000 and down by 500, so up is six times down. Each rate is cut to an integer over
  // the same unknown interval, which can leave up as much as 5 above six times down.
  EXPECT_GE(up, 6 * down) << rates;
  EXPECT_LE(up, 6 * down + 5) << rates;
}

TEST_F(RelayedVerbsRun, WithoutTheEngineTheVerbsGiveTheirNeutralAnswers) {
  // No start is sent, so there is no engine behind the controller.
  sandbox_.startHelper();
  EXPECT_EQ(data("stats"), "0,0");
  EXPECT_EQ(data("currentProxy"), "{}");
  EXPECT_EQ(data("switchNode", "n1"), "fail");
  // urltest answers ok at once. Its failure to list the nodes shows only in the helper log, since
  // the run goes on in the background.
  EXPECT_EQ(data("urltest"), "ok");
  EXPECT_TRUE(
      eventually([&] { return sandbox_.helperLog().find("测速拿不到节点列表:") != std::string::npos; }));
  EXPECT_THAT(sandbox_.helperLog(), HasSubstr("切节点失败(\"n1\"):"));
}

TEST_F(RelayedVerbsRun, CurrentProxyFollowsSwitchingAndResolvesTheAutomaticChoice) {
  sandbox_.startHelper();
  LoopbackPort server;
  // A name with non-ASCII text and angle brackets checks the escaping in currentProxy.
  startEngine(configWith({{"n1", server.port()}, {"n2", server.port()}, {"日本 <3>", server.port()}}));

  // With nothing fixed, fixed is empty and now is the group's first node.
  EXPECT_EQ(data("currentProxy"), R"({"fixed":"","now":"n1"})");
  EXPECT_EQ(data("switchNode", "日本 <3>"), "ok");
  // After a switch both fields name the fixed node, with < and > escaped.
  EXPECT_EQ(data("currentProxy"), R"({"fixed":"日本 \u003c3\u003e","now":"日本 \u003c3\u003e"})");
  EXPECT_EQ(data("unfixNode"), "ok");
  EXPECT_EQ(data("currentProxy"), R"({"fixed":"","now":"n1"})");

  // An unknown name draws a 404 from the controller, which the verb turns into fail, and the
  // selection is unchanged.
  EXPECT_EQ(data("switchNode", "nowhere"), "fail");
  EXPECT_EQ(data("currentProxy"), R"({"fixed":"","now":"n1"})");
  EXPECT_THAT(sandbox_.helperLog(), HasSubstr("切节点失败(\"nowhere\"):控制 API PUT /proxies/proxy 回 404:"));

  // The mode is trimmed and lower-cased before it is sent, as the engine's log line shows.
  EXPECT_EQ(data("setMode", " Global "), "ok");
  EXPECT_EQ(data("setMode", "sideways"), "fail");
  EXPECT_THAT(sandbox_.engineLog(), HasSubstr("路由模式: global"));
  EXPECT_THAT(sandbox_.helperLog(), HasSubstr("切模式失败(\"sideways\"):控制 API PATCH /configs 回 400:"));
}

TEST_F(RelayedVerbsRun, TheEngineNeverSeesMoreThanSixProbesAtOnce) {
  // Each probe is held 150 ms, so concurrent probes overlap long enough for the engine to count
  // them.
  sandbox_.setKnobs({{"probe_hold_ms", 150}});
  sandbox_.startHelper();
  LoopbackPort server;
  LoopbackPort gone;
  gone.closeNow();
  std::vector<std::pair<std::string, int>> nodes;
  // 18 plain nodes, plus one with a slash and a question mark, plus one refused node: 20 in all.
  for (int i = 0; i < 18; ++i) nodes.emplace_back("n" + std::to_string(i), server.port());
  nodes.emplace_back("HK 1/2?", server.port());  // escaped as one path segment
  nodes.emplace_back("down", gone.port());
  startEngine(configWith(nodes));

  EXPECT_EQ(data("urltest", "down,n7"), "ok");
  ASSERT_TRUE(eventually([&] { return delays().size() == 20; })) << delays() << sandbox_.engineLog();
  const auto results = delays();
  // The refused port gives -1, and every reachable node gives a positive delay.
  EXPECT_EQ(results["down"], -1);
  for (int i = 0; i < 18; ++i) EXPECT_GT(results["n" + std::to_string(i)].get<int>(), 0) << results;
  EXPECT_GT(results["HK 1/2?"].get<int>(), 0) << results;
  // With 20 nodes to probe, a peak of exactly 6 shows probes run six at a time and no more.
  EXPECT_EQ(highestProbePeak(sandbox_.engineLog()), 6) << sandbox_.engineLog();
}

TEST_F(RelayedVerbsRun, ACancelledRunsLateResultsNeverAppear) {
  const auto release = sandbox_.msRoot() + "/release";
  // Each probe waits until the release file exists.
  sandbox_.setKnobs({{"probe_hold_until", release}});
  sandbox_.startHelper();
  LoopbackPort server;
  LoopbackPort gone;
  gone.closeNow();
  // Two nodes fail at once; the next six are held in flight; two more wait for a slot.
  std::vector<std::pair<std::string, int>> nodes{{"bad1", gone.port()}, {"bad2", gone.port()}};
  for (int i = 0; i < 8; ++i) nodes.emplace_back("held" + std::to_string(i), server.port());
  startEngine(configWith(nodes));

  EXPECT_EQ(data("urltest", "bad1,bad2"), "ok");
  // Six probes in flight means the other two reachable nodes wait for a slot.
  ASSERT_TRUE(eventually([&] { return highestProbePeak(sandbox_.engineLog()) == 6; }))
      << sandbox_.engineLog();
  // So far only the two refused nodes have results.
  ASSERT_TRUE(eventually([&] { return delays() == json({{"bad1", -1}, {"bad2", -1}}); })) << delays();
  EXPECT_EQ(data("urltestCancel"), "ok");
  std::ofstream(release) << "";
  // The engine has logged six lines ending in " ms", one for each released probe. Their results
  // came after the cancel and are not recorded.
  ASSERT_TRUE(eventually([&] { return count(sandbox_.engineLog(), " ms\n") == 6; })) << sandbox_.engineLog();
  EXPECT_EQ(delays(), json({{"bad1", -1}, {"bad2", -1}}));

  // A new run starts over and measures every node.
  EXPECT_EQ(data("urltest", "bad1,bad2"), "ok");
  // All ten nodes get a result this time, including held7, which waited for a slot before.
  ASSERT_TRUE(eventually([&] { return delays().size() == 10; })) << delays();
  EXPECT_GT(delays()["held7"].get<int>(), 0);
}

TEST_F(RelayedVerbsRun, AStopCancelsTheRunningTest) {
  const auto release = sandbox_.msRoot() + "/release";
  sandbox_.setKnobs({{"probe_hold_until", release}});
  sandbox_.startHelper();
  LoopbackPort server;
  startEngine(configWith({{"a", server.port()}, {"b", server.port()}}));

  EXPECT_EQ(data("urltest"), "ok");
  // Both probes are held in flight when the stop arrives.
  ASSERT_TRUE(eventually([&] { return highestProbePeak(sandbox_.engineLog()) == 2; }))
      << sandbox_.engineLog();
  EXPECT_EQ(sandbox_.ask({{"cmd", "stop"}}).value("ok", false), true);
  ASSERT_TRUE(eventually([&] { return sandbox_.status() == "stopped"; }));
  // The probes in flight failed when the engine went away; as late results they are dropped.
  EXPECT_EQ(delays(), json::object());
}

}  // namespace
}  // namespace movaro::helper::testing
