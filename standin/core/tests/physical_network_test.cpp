// Whether the engine's traffic can leave over its physical link: judged as App judges its network,
// link up and running and a default route over it.
#include "run/physical_network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "NetRig.h"

namespace movaro::standin::run {
namespace {

using runner::testing::NetRig;

struct Case {
  const char* what;
  KernelNetwork kernel;
  std::string problem;
};

TEST(NetworkProblem, NeedsTheLinkUpAndADefaultRouteOverIt) {
  const KernelNetwork::Link en0Up{"en0", true, true};
  const KernelNetwork::Link en1Up{"en1", true, true};
  const Case cases[] = {
      {"link down", {{{"en0", false, false}}, {}}, "en0 已关闭"},
      {"link down, a stale default route listed", {{{"en0", false, false}}, {"en0"}}, "en0 已关闭"},
      {"link up without a carrier", {{{"en0", true, false}}, {"en0"}}, "en0 没有连上"},
      {"link up without a default route", {{en0Up}, {}}, "没有经 en0 的默认路由"},
      {"the default route over another interface", {{en0Up, en1Up}, {"en1"}}, "没有经 en0 的默认路由"},
      {"no such link", {{en1Up}, {"en1"}}, "en0 不存在"},
      {"link up and a default route over it", {{en0Up}, {"en0"}}, ""},
      {"both links up, one default route over each", {{en1Up, en0Up}, {"en1", "en0"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(networkProblem("en0", c.kernel), c.problem) << c.what;
  EXPECT_EQ(networkProblem("", {{en0Up}, {"en0"}}), "没找到物理网卡");
}

// The kernel's own view in a namespace: en0 down and up again loses its default route, and a
// default route over en1 does not count for en0.
TEST(NetworkProblemRig, ReadsTheKernelAsItChanges) {
  if (const auto reason = NetRig::unavailableReason()) GTEST_FAIL() << *reason;
  NetRig::Options options;
  options.tunnel = false;
  options.en1 = true;
  options.prefix = "mvcorenet-";
  NetRig rig(options);
  const auto problemInRig = [&](const std::string& link) {
    std::string problem = "not read";
    NetRig::inNamespace(rig.client(), [&] { problem = networkProblem(link); }).join();
    return problem;
  };
  EXPECT_EQ(problemInRig("en0"), "");
  EXPECT_EQ(problemInRig("en1"), "");

  NetRig::ip({"-n", rig.client(), "link", "set", "en0", "down"});
  EXPECT_EQ(problemInRig("en0"), "en0 已关闭");
  NetRig::ip({"-n", rig.client(), "link", "set", "en0", "up"});
  // The kernel marks the carrier a moment after the link goes up.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (problemInRig("en0") == "en0 没有连上" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(problemInRig("en0"), "没有经 en0 的默认路由");
  EXPECT_EQ(problemInRig("en1"), "");

  NetRig::ip({"-n", rig.client(), "route", "add", "default", "via", "192.168.50.1", "dev", "en0", "metric", "100"});
  EXPECT_EQ(problemInRig("en0"), "");
}

}  // namespace
}  // namespace movaro::standin::run
