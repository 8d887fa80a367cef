// The relayed verbs over a scripted controller.
#include "desktop/helperdelay/tracker.h"
#include "desktop/helperverbs/client.h"
#include "desktop/helperverbs/rate_sampler.h"
#include "desktop/helperverbs/verbs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace movaro::helper::helperverbs {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// The ControlError's message is the StatusError's own text, and the StatusError travels with it.
ControlError statusError(const char* method, const char* path, int status, const char* body) {
  StatusError s{method, path, status, body};
  return {s.text(), s};
}

// Backend whose answers the test sets. Probes, mode changes, switches and unfixes are recorded in
// calls under mu; the plain reads are not recorded.
class ScriptedBackend : public Backend {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  TrafficTotals traffic;
  ProxyNow now;
  GroupList members;
  ControlError failure;  // for SetMode, SwitchNode and UnfixNode
  // By default every probe succeeds with a delay of 10.
  std::function<DelayResult(const std::string&)> probe = [](const std::string&) {
    return DelayResult{10, {}};
  };

  void note(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  ProxyNow CurrentProxy() override { return now; }
  GroupList GroupMembers() override { return members; }
  DelayResult ProbeDelay(const std::string& name) override {
    note("probe " + name);
    return probe(name);
  }
  ControlError SetMode(const std::string& mode) override {
    note("mode " + mode);
    return failure;
  }
  ControlError SwitchNode(const std::string& name) override {
    note("switch " + name);
    return failure;
  }
  TrafficTotals Traffic() override { return traffic; }
  ControlError UnfixNode() override {
    note("unfix");
    return failure;
  }
};

class RelayedVerbs : public ::testing::Test {
 protected:
  // Verbs runs against the scripted backend with a hand-moved clock. spawn only queues each task,
  // so a test runs background work itself by calling tasks.
  RelayedVerbs() {
    verbs.backend = backend;
    verbs.rate = &rate;
    verbs.lat = &tracker;
    verbs.logf = [this](const std::string& line) { logs.push_back(line); };
    verbs.now = [this] { return clock; };
    verbs.spawn = [this](const std::string& name, std::function<void()> task) {
      spawned.push_back(name);
      tasks.push_back(std::move(task));
    };
  }

  std::string run(const std::string& verb, const std::string& arg = {}) {
    // Do gives nullopt for a verb it does not handle, shown here as "<unhandled>".
    return verbs.Do(verb, arg).value_or("<unhandled>");
  }

  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  RateSampler rate;
  helperdelay::Tracker tracker;
  Verbs verbs;
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::string> logs;
  std::vector<std::string> spawned;
  std::vector<std::function<void()>> tasks;
};

TEST_F(RelayedVerbs, StatsGivesRatesBetweenTwoSamples) {
  backend->traffic = {1000, 2000, {}};
  EXPECT_EQ(run("stats"), "0,0");
  backend->traffic = {4000, 2500, {}};
  clock += 1s;
  // (4000−1000) and (2500−2000) bytes over one second.
  EXPECT_EQ(run("stats"), "3000,500");
  backend->traffic = {5000, 2600, {}};
  clock += 500ms;
  // 1000 and 100 bytes over half a second give 2000 and 200 per second.
  EXPECT_EQ(run("stats"), "2000,200");
  // A restarted engine counts from zero again.
  backend->traffic = {100, 2700, {}};
  clock += 1s;
  // Up fell from 5000 to 100, which counts as 0, while down rose by 100.
  EXPECT_EQ(run("stats"), "0,100");
  // A failed read takes no sample: the next rate spans both seconds.
  backend->traffic = {0, 0, {ErrControlDown, std::nullopt}};
  clock += 1s;
  EXPECT_EQ(run("stats"), "0,0");
  backend->traffic = {900, 2900, {}};
  clock += 1s;
  // The kept sample is still {100, 2700} from two seconds ago: 800 and 200 over 2 s.
  EXPECT_EQ(run("stats"), "400,100");
  // No time passed: no rate.
  backend->traffic = {1900, 3900, {}};
  EXPECT_EQ(run("stats"), "0,0");
}

TEST_F(RelayedVerbs, ControlVerbsSayOkOrFailAndLogTheFailure) {
  // The mode is trimmed and lower-cased, the node name is passed with its spaces, and unfixNode
  // ignores its argument.
  EXPECT_EQ(run("setMode", "  Global \n"), "ok");
  EXPECT_EQ(run("switchNode", " HK 1 "), "ok");
  EXPECT_EQ(run("unfixNode", "ignored"), "ok");
  EXPECT_THAT(backend->calls, ElementsAre("mode global", "switch  HK 1 ", "unfix"));
  EXPECT_TRUE(logs.empty());

  backend->failure = statusError("PATCH", "/configs", 404, "not found");
  EXPECT_EQ(run("setMode", "RULE"), "fail");
  backend->failure = statusError("PUT", "/proxies/proxy", 404, "gone");
  EXPECT_EQ(run("switchNode", "x\"y"), "fail");
  backend->failure = {ErrControlDown, std::nullopt};
  EXPECT_EQ(run("unfixNode"), "fail");
  // Each log line names the attempt with its argument quoted as JSON, so the quote in x"y is
  // escaped, and then gives the error's text.
  EXPECT_THAT(logs, ElementsAre("切模式失败(\"rule\"):控制 API PATCH /configs 回 404:not found",
                                "切节点失败(\"x\\\"y\"):控制 API PUT /proxies/proxy 回 404:gone",
                                "取消固定节点失败:隧道没在跑(控制 API 还没起来)"));
}

TEST_F(RelayedVerbs, CurrentProxyAnswersFixedThenNow) {
  backend->now = {"HK-1", "", {}};
  EXPECT_EQ(run("currentProxy"), R"({"fixed":"","now":"HK-1"})");
  backend->now = {"<a&b>", "<a&b>", {}};
  EXPECT_EQ(run("currentProxy"), R"({"fixed":"\u003ca\u0026b\u003e","now":"\u003ca\u0026b\u003e"})");
  backend->now = {"", "", {ErrControlDown, std::nullopt}};
  // Any error while reading the current proxy gives an empty object.
  EXPECT_EQ(run("currentProxy"), "{}");
}

TEST_F(RelayedVerbs, VerbsAnsweredByTheHelperItself) {
  EXPECT_EQ(run("exitIP"), "");
  EXPECT_EQ(run("delays"), "{}");
  EXPECT_EQ(run("urltestCancel"), "ok");
  // Verbs the helper handles elsewhere are not answered here.
  EXPECT_EQ(run("version"), "<unhandled>");
  EXPECT_EQ(run("start"), "<unhandled>");
}

TEST_F(RelayedVerbs, UrltestRunsInTheBackgroundOncePerPriorityList) {
  backend->members = {{"A", "auto", "C", "", "B"}, {}};
  backend->probe = [](const std::string& name) {
    // C fails and reads as -1; the other names get their first character's code as the delay: A
    // 65, B 66.
    return name == "C" ? DelayResult{0, {"控制 API GET /proxies/C/delay 回 504:timeout", std::nullopt}}
                       : DelayResult{static_cast<int64_t>(name[0]), {}};
  };
  EXPECT_EQ(run("urltest", R"(["B","A"])"), "ok");
  // The same names, given as a JSON array or as a trimmed comma list, count as the same list while
  // a run is pending, so nothing new is spawned.
  EXPECT_EQ(run("urltest", " B, A "), "ok");  // the same list: nothing new
  EXPECT_THAT(spawned, ElementsAre("helper.urltest"));
  tasks.at(0)();
  // The name auto and the empty name among the members are not probed.
  EXPECT_THAT(backend->calls, ::testing::UnorderedElementsAre("probe B", "probe A", "probe C"));
  EXPECT_EQ(run("delays"), R"({"A":65,"B":66,"C":-1})");
  // The run ended, so the same list starts a new one.
  EXPECT_EQ(run("urltest", "B,A"), "ok");
  EXPECT_EQ(spawned.size(), 2u);
}

TEST_F(RelayedVerbs, UrltestWithoutMembersLogsAndEnds) {
  backend->members = {{}, {ErrControlDown, std::nullopt}};
  EXPECT_EQ(run("urltest", "A"), "ok");
  tasks.at(0)();
  // Failing to list members is logged, and the run ends, so the next urltest spawns again.
  EXPECT_THAT(logs, ElementsAre("测速拿不到节点列表:隧道没在跑(控制 API 还没起来)"));
  EXPECT_EQ(run("urltest", "A"), "ok");
  EXPECT_EQ(spawned.size(), 2u);
}

TEST_F(RelayedVerbs, ACancelledRunsResultsAreDropped) {
  backend->members = {{"A", "B"}, {}};
  EXPECT_EQ(run("urltest"), "ok");
  EXPECT_EQ(run("urltestCancel"), "ok");
  // The run was cancelled before its task ran, so nothing is probed and no delay is stored.
  tasks.at(0)();
  EXPECT_TRUE(backend->calls.empty());
  EXPECT_EQ(run("delays"), "{}");
}

TEST(LowerCase, MapsEachCharacterOnItsOwn) {
  // Letters outside ASCII, such as Ä and Ö, are lowered too.
  EXPECT_EQ(lowerCase("GLOBAL Rule ÄÖ"), "global rule äö");
  EXPECT_EQ(lowerCase("İ"), "i");  // simple mapping: no combining dot
  // A byte that is not valid UTF-8 passes through unchanged.
  EXPECT_EQ(lowerCase(std::string("A\xff")), std::string("a\xff"));
}

}  // namespace
}  // namespace movaro::helper::helperverbs
