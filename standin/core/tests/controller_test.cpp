// The stand-in engine's controller API, request by request.
#include "controller/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loopback.h"

namespace movaro::standin::controller {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::TcpListener;

// A vmess node on loopback, reachable when given the listener's port and refused when given the
// closed port.
json node(const std::string& name, int port) {
  return {{"type", "vmess"}, {"name", name}, {"server", "127.0.0.1"}, {"server_port", port}};
}

// The selector group proxy has four members: n1 and "a/b ?" point at a listening port, gone points
// at a closed one, and no-server has no address. The fallback group apns wraps proxy and DIRECT.
// The controller's log lines collect in log_.
class ControllerApi : public ::testing::Test {
 protected:
  ControllerApi()
      : config_{{"mode", "rule"},
                {"outbounds",
                 {node("n1", open_.port()),
                  node("a/b ?", open_.port()),
                  node("gone", closedPort_),
                  {{"type", "direct"}, {"name", "DIRECT"}},
                  {{"type", "vmess"}, {"name", "no-server"}}}},
                {"groups",
                 {{{"type", "selector"},
                   {"name", "proxy"},
                   {"outbounds", {"n1", "a/b ?", "gone", "no-server"}}},
                  {{"type", "fallback"}, {"name", "apns"}, {"outbounds", {"proxy", "DIRECT"}}}}}},
        api_(config_, ControllerKnobs{},
             [this](std::string_view line) { log_ += std::string(line) + "\n"; }) {}

  // Calls the handler directly, with the query already split into a map.
  HttpAnswer call(const std::string& method, const std::string& path, const std::string& body = {},
                  const std::map<std::string, std::string>& query = {}) {
    return api_.handle(method, path, query, body);
  }
  json get(const std::string& path) {
    const auto a = call("GET", path);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    // Parses without exceptions, so a non-JSON body becomes a discarded value and fails any
    // comparison.
    return json::parse(a.body, nullptr, false);
  }
  // The default query is a 5000 ms timeout and a percent-encoded http URL.
  HttpAnswer probe(const std::string& rawName,
                   std::map<std::string, std::string> query = {
                       {"timeout", "5000"}, {"url", "http%3A%2F%2Fx.test%2Fgenerate_204"}}) {
    return call("GET", "/proxies/" + rawName + "/delay", {}, query);
  }

  // open_ and closedPort_ are declared before config_, and config_ before api_, so each exists
  // when the constructor's initialisers use it.
  TcpListener open_;
  int closedPort_ = testing::closedTcpPort();
  json config_;
  std::string log_;
  Controller api_;
};

TEST_F(ControllerApi, TheProxyGroupStartsOnItsAutomaticMember) {
  // The selector lists a generated auto member before its configured members, and the fallback
  // group is not served under /proxies.
  EXPECT_EQ(get("/group/proxy"), json({{"all", {"auto", "n1", "a/b ?", "gone", "no-server"}}}));
  const auto proxy = get("/proxies/proxy");
  EXPECT_EQ(proxy["now"], "auto");
  EXPECT_EQ(proxy["fixed"], "");
  EXPECT_EQ(get("/proxies/auto")["now"], "n1");
  EXPECT_EQ(call("GET", "/proxies/apns").status, 404);

  // A default in the config makes the group start on that member instead of auto.
  config_["groups"][0]["default"] = "gone";
  Controller withDefault(config_, ControllerKnobs{}, [](std::string_view) {});
  EXPECT_EQ(json::parse(withDefault.handle("GET", "/proxies/proxy", {}, {}).body)["now"], "gone");
}

TEST_F(ControllerApi, SwitchingFixesAMemberUntilUnfixed) {
  // After every step both now and fixed are read back. A refused change leaves them as they were,
  // choosing auto clears fixed, and DELETE returns the group to auto.
  const struct {
    const char* method;
    const char* body;
    int status;
    const char* now;
    const char* fixed;
  } steps[] = {
      {"PUT", R"({"name":"nowhere"})", 404, "auto", ""},
      {"PUT", R"({"name":"a/b ?"})", 204, "a/b ?", "a/b ?"},
      {"PUT", R"({"name":7})", 400, "a/b ?", "a/b ?"},
      {"PUT", R"({"name":"auto"})", 204, "auto", ""},
      {"PUT", R"({"name":"gone"})", 204, "gone", "gone"},
      {"DELETE", "", 204, "auto", ""},
  };
  for (const auto& s : steps) {
    const auto a = call(s.method, "/proxies/proxy", s.body);
    EXPECT_EQ(a.status, s.status) << s.body << a.body;
    const auto proxy = get("/proxies/proxy");
    EXPECT_EQ(proxy["now"], s.now) << s.body;
    EXPECT_EQ(proxy["fixed"], s.fixed) << s.body;
  }
  EXPECT_THAT(call("PUT", "/proxies/proxy", R"({"name":"nowhere"})").body,
              HasSubstr("没有这个节点: nowhere"));
  // auto itself cannot be switched.
  EXPECT_EQ(call("PUT", "/proxies/auto", R"({"name":"n1"})").status, 400);
}

TEST_F(ControllerApi, ModeChangesAreChecked) {
  EXPECT_EQ(call("PATCH", "/configs", R"({"mode":"global"})").status, 204);
  EXPECT_THAT(log_, HasSubstr("路由模式: global"));
  // Mode names are case-sensitive and the body must be JSON; GET is not allowed on /configs.
  EXPECT_EQ(call("PATCH", "/configs", R"({"mode":"Global"})").status, 400);
  EXPECT_EQ(call("PATCH", "/configs", "mode=rule").status, 400);
  EXPECT_EQ(call("GET", "/configs").status, 405);
}

// The local inbound sends traffic where the route says, so the route follows every switch.
TEST_F(ControllerApi, TheRouteFollowsTheNodeInUseAndTheMode) {
  auto route = api_.route();
  EXPECT_FALSE(route.direct);
  EXPECT_EQ(route.node, "n1") << "auto without delays takes the first member";
  EXPECT_EQ(route.port, open_.port());

  // The route names gone and its closed port with no problem, because building a route does not
  // test the target.
  ASSERT_EQ(call("PUT", "/proxies/proxy", R"({"name":"gone"})").status, 204);
  route = api_.route();
  EXPECT_EQ(route.node, "gone");
  EXPECT_EQ(route.host, "127.0.0.1");
  EXPECT_EQ(route.port, closedPort_);
  EXPECT_EQ(route.problem, "");

  ASSERT_EQ(call("PUT", "/proxies/proxy", R"({"name":"no-server"})").status, 204);
  EXPECT_EQ(api_.route().problem, "节点没有服务器地址或端口");

  // Direct mode bypasses nodes; global mode goes back to the member chosen in proxy.
  ASSERT_EQ(call("PATCH", "/configs", R"({"mode":"direct"})").status, 204);
  EXPECT_TRUE(api_.route().direct);
  ASSERT_EQ(call("PATCH", "/configs", R"({"mode":"global"})").status, 204);
  EXPECT_EQ(api_.route().node, "no-server");
}

TEST_F(ControllerApi, ADelayProbeIsATimedConnectToTheNode) {
  // The percent-encoded name in the path decodes to "a/b ?".
  const auto ok = probe("a%2Fb%20%3F");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const auto delay = json::parse(ok.body)["delay"];
  ASSERT_TRUE(delay.is_number_integer());
  EXPECT_GE(delay.get<int>(), 1);
  // The measured node is now the automatic choice.
  EXPECT_EQ(get("/proxies/auto")["now"], "a/b ?");

  const struct {
    const char* name;
    std::map<std::string, std::string> query;
    int status;
  } refusals[] = {
      {"gone", {{"timeout", "5000"}, {"url", "http://x.test/generate_204"}}, 503},
      {"no-server", {{"timeout", "5000"}, {"url", "http://x.test/generate_204"}}, 503},
      {"nowhere", {{"timeout", "5000"}, {"url", "http://x.test/generate_204"}}, 404},
      {"n1", {{"timeout", "1.5"}, {"url", "http://x.test/generate_204"}}, 400},
      {"n1", {{"timeout", "0"}, {"url", "http://x.test/generate_204"}}, 400},
      {"n1", {{"url", "http://x.test/generate_204"}}, 400},
      {"n1", {{"timeout", "5000"}}, 400},
      {"n1", {{"timeout", "5000"}, {"url", "ftp://x.test/"}}, 400},
  };
  for (const auto& r : refusals) EXPECT_EQ(probe(r.name, r.query).status, r.status) << r.name;
  // These probes run one after another, and the peak the controller reports must be 1.
  EXPECT_EQ(api_.peakProbes(), 1);
  // A malformed percent escape in the name is a client error.
  EXPECT_EQ(probe("bad%zzescape").status, 400);
}

TEST_F(ControllerApi, TrafficIsOneFiniteLineOfTotals) {
  api_.countTraffic(120, 30);
  api_.countTraffic(5, 5);
  const auto a = call("GET", "/traffic");
  EXPECT_EQ(a.status, 200);
  // countTraffic takes up first and down second: 120 + 5 = 125 up and 30 + 5 = 35 down, written as
  // one line ending in a newline.
  EXPECT_EQ(a.body, "{\"down\":35,\"up\":125}\n");
  EXPECT_EQ(call("POST", "/traffic").status, 405);
  EXPECT_EQ(call("GET", "/nothing/here").status, 404);
}

}  // namespace
}  // namespace movaro::standin::controller
