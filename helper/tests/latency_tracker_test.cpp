/*
 * Covers latency-test bookkeeping: parsing a priority list, ordering members by it, and a Tracker
 * whose Begin hands out a generation number that Store, End and Stale check, so results from a
 * replaced or cancelled run are dropped. Run probes names through a callback on at most six
 * threads and stores each delay. HeldProbe blocks every probe until released, which makes the
 * concurrency limit and the cancel point observable from the test thread.
 */
#include "desktop/helperdelay/tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace movaro::helper::helperdelay {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Names = std::vector<std::string>;

TEST(PriorityNames, ReadsAJsonListOrACommaList) {
  const struct {
    const char* arg;
    Names names;
  } cases[] = {
      {R"(["B","A"])", {"B", "A"}},
      {R"(  [" B ", ""]  )", {" B ", ""}},  // a JSON list is taken as it stands
      {" B , , A ", {"B", "A"}},
      {"[B, A", {"[B", "A"}},
      {"[1,2]", {"[1", "2]"}},
      {"  ", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePriorityNames(c.arg), c.names) << c.arg;
}

TEST(PriorityNames, PutsPriorityMembersFirstAndEveryNameOnce) {
  EXPECT_THAT(PrioritizeMembers({"A", "B", "C"}, {"B", "A"}), ElementsAre("B", "A", "C"));
  // The result holds only names from the member list, each once and never empty. X is not a
  // member, so it is dropped.
  EXPECT_THAT(PrioritizeMembers({"A", "", "B", "A"}, {"X", "B", "B", ""}), ElementsAre("B", "A"));
  EXPECT_THAT(PrioritizeMembers({}, {"A"}), ElementsAre());
}

TEST(Tracker, ASameRunIsNotStartedTwiceAndAnotherReplacesIt) {
  Tracker t;
  const auto [g1, ok1] = t.Begin({"A", "B"});
  ASSERT_TRUE(ok1);
  EXPECT_TRUE(t.Store("A", 40, g1));
  // Beginning the same name list while it is still running is refused with generation 0.
  EXPECT_EQ(t.Begin({"A", "B"}), std::make_pair(uint64_t{0}, false));
  EXPECT_EQ(t.Load(), R"({"A":40})");

  // "A,B" and "AB" must not look alike.
  const auto [g2, ok2] = t.Begin({"AB"});
  ASSERT_TRUE(ok2);
  // A different list replaces the running one: results are cleared, and the old generation becomes
  // stale for Store and End.
  EXPECT_TRUE(t.Stale(g1));
  EXPECT_EQ(t.Load(), "{}");
  EXPECT_FALSE(t.Store("A", 41, g1));
  t.End(g1);  // a stale end changes nothing: the current run still counts as going
  EXPECT_FALSE(t.Begin({"AB"}).second);
  t.End(g2);
  EXPECT_TRUE(t.Begin({"AB"}).second);
}

TEST(Tracker, CancelKeepsTheResultsAndDropsLateOnes) {
  Tracker t;
  const auto [g, ok] = t.Begin({});
  ASSERT_TRUE(ok);
  // A negative delay is stored as given, and Cancel keeps the results already stored.
  t.Store("A", -1, g);
  t.Cancel();
  EXPECT_TRUE(t.Stale(g));
  EXPECT_FALSE(t.Store("B", 30, g));
  EXPECT_EQ(t.Load(), R"({"A":-1})");
  EXPECT_TRUE(t.Begin({}).second);  // nothing runs after a cancel
}

TEST(Tracker, LoadsInByteOrderWithTheHelpersEscapes) {
  Tracker t;
  const auto g = t.Begin({}).first;
  // An empty name is never stored.
  EXPECT_FALSE(t.Store("", 5, g));
  for (const auto& [name, ms] :
       std::vector<std::pair<std::string, int64_t>>{{"b", 2}, {"日本", 3}, {"B<&>", 1}, {"a", 12345678901}}) {
    EXPECT_TRUE(t.Store(name, ms, g));
  }
  t.Store("b", 7, g);
  // Keys sort by raw bytes, so "B<&>" precedes "a" and the UTF-8 name comes last. The second store
  // for "b" overwrote 2 with 7.
  EXPECT_EQ(t.Load(), R"({"B\u003c\u0026\u003e":1,"a":12345678901,"b":7,"日本":3})");
}

// A probe that holds every call until released and counts the calls in flight.
class HeldProbe {
 public:
  // Each probe records its name and the new in-flight peak, then blocks until release. The fake
  // result is an error for names starting with "bad", -5 for "neg", and otherwise the name's
  // length in ms.
  ProbeResult operator()(const std::string& name) {
    std::unique_lock lock(mu_);
    order_.push_back(name);
    peak_ = std::max(peak_, ++inFlight_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    --inFlight_;
    if (name.rfind("bad", 0) == 0) return {0, "connection refused"};
    if (name.rfind("neg", 0) == 0) return {-5, ""};
    return {static_cast<int64_t>(name.size()), ""};
  }
  void waitForInFlight(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return inFlight_ == n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  Names order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;
  int inFlight_ = 0;
  int peak_ = 0;
  Names order_;
};

Names numbered(int n) {
  Names names;
  for (int i = 0; i < n; ++i) names.push_back("node" + std::to_string(i));
  return names;
}

TEST(TrackerRun, ProbesAtMostSixAtOnceInOrderAndStoresEveryResult) {
  Tracker t;
  auto names = numbered(20);
  // After the two inserts the list begins node0, bad-1, node1, node2, "", node3, which is 23
  // entries with neg-1. The empty name is never probed, so the first six probes are node0 to node4
  // plus bad-1, and 22 probes run in all.
  names.insert(names.begin() + 3, "");
  names.insert(names.begin() + 1, "bad-1");
  names.push_back("neg-1");
  const auto g = t.Begin({}).first;
  HeldProbe probe;
  std::thread run([&] { t.Run(names, g, std::ref(probe)); });
  probe.waitForInFlight(6);
  EXPECT_THAT(probe.order(),
              ::testing::UnorderedElementsAre("node0", "bad-1", "node1", "node2", "node3", "node4"));
  probe.release();
  run.join();
  EXPECT_EQ(probe.peak(), 6);
  EXPECT_EQ(probe.order().size(), 22u);
  const auto delays = nlohmann::json::parse(t.Load());
  EXPECT_EQ(delays.size(), 22u);
  // A failed probe and a negative delay are both stored as -1. "node12" has six characters, so it
  // gets 6.
  EXPECT_EQ(delays["bad-1"], -1);
  EXPECT_EQ(delays["neg-1"], -1);
  EXPECT_EQ(delays["node12"], 6);
}

TEST(TrackerRun, ACancelledRunStartsNoMoreProbesAndDropsTheLateResults) {
  Tracker t;
  const auto g = t.Begin({}).first;
  HeldProbe probe;
  std::thread run([&] { t.Run(numbered(20), g, std::ref(probe)); });
  probe.waitForInFlight(6);
  // Cancelling while six probes are blocked means no seventh starts, and the six late results are
  // dropped as stale.
  t.Cancel();
  probe.release();
  run.join();
  EXPECT_EQ(probe.order().size(), 6u);
  EXPECT_EQ(t.Load(), "{}");
}

// A long run must not keep a thread (and its stack) per node until it ends.
TEST(TrackerRun, ProbesEveryNodeOnAtMostSixThreads) {
  Tracker t;
  const auto g = t.Begin({}).first;
  std::mutex mu;
  std::set<std::thread::id> threads;
  t.Run(numbered(300), g, [&](const std::string&) {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    return ProbeResult{1, ""};
  });
  // Probe calls run on Run's worker threads, so counting distinct thread ids bounds how many Run
  // created.
  EXPECT_LE(threads.size(), 6u);
  EXPECT_EQ(nlohmann::json::parse(t.Load()).size(), 300u);
}

}  // namespace
}  // namespace movaro::helper::helperdelay
