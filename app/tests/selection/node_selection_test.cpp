/*
 * Tests node selection in four layers. DefaultNodeSelector's decide and launchChoose are checked
 * against tables of candidates and latencies. DefaultSelectionPolicy's pick is checked over
 * subscription snapshots. GroupAutoSelector and LaunchAutoSelector are run as coroutines against
 * fake ports. The ports are lambdas over a world struct, and its Held members suspend each awaited
 * port call until the test releases or fails it, so a case can change the world between steps,
 * such as the user's selection during a latency test. start detaches a task and records its value,
 * exception and completion in a shared Outcome, which the test reads after each release.
 */
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/async/shared_future.h"
#include "core/selection/auto_node_selector.h"
#include "core/selection/default_selection.h"
#include "core/selection/group_auto_select.h"
#include "core/selection/launch_auto_select.h"
#include "selection/test_printers.h"
#include "storage/recording_log.h"
#include "support/run_until_done.h"

namespace movaro {

// Lets gtest print an AutoSelection through its toString text in failure messages, so mismatches
// in the tables below are readable.
inline void PrintTo(const AutoSelection& s, std::ostream* os) { *os << s.toString().toStdString(); }

namespace {

using testing_fakes::RecordingLog;

// The display name defaults to the tag, so most cases write only a tag; a separate name is given
// where plan lines or name-based regions are tested.
NodeEntry node(const QString& tag, const QString& name = {}) { return NodeEntry{tag, name.isEmpty() ? tag : name, {}}; }

// Keeps the given order, which matters because ties and the first unmeasured node in a region are
// resolved by position.
QList<NodeEntry> nodes(const QStringList& tags) {
  QList<NodeEntry> result;
  for (const QString& tag : tags) result.append(node(tag));
  return result;
}

// ---- decide -------------------------------------------------------------------------------------

TEST(NodeSelectorDecide, PrefersRegionsInOrderThenLatency) {
  using R = AutoSelectionReason;
  // One row of the decide table; expected is nullopt when no node may be chosen at all.
  struct Case {
    const char* what;
    QList<NodeEntry> candidates;
    NodeLatencies latencies;
    std::optional<AutoSelection> expected;
  };
  // Latency 0 and -1 count as failed tests and drop the node, while a tag missing from the map is
  // unmeasured; preferred regions rank by their order before latency, so in the first row HK at
  // 300 ms beats JP at 50 ms.
  const Case cases[] = {
      {"an earlier region wins however slow", nodes({"香港 a", "日本 b"}), {{"香港 a", 300}, {"日本 b", 50}},
       AutoSelection{"香港 a", R::preferredFastest, "HK", 300}},
      {"a failed value drops the node; an unmeasured preferred node beats a measured other one",
       nodes({"香港 a", "香港 b", "德国 c"}), {{"香港 a", 0}, {"德国 c", 40}},
       AutoSelection{"香港 b", R::preferredUntested, "HK", std::nullopt}},
      {"a tie goes to the first", nodes({"香港 1", "香港 2"}), {{"香港 1", 80}, {"香港 2", 80}},
       AutoSelection{"香港 1", R::preferredFastest, "HK", 80}},
      {"the fastest within the first measured region", nodes({"日本 1", "日本 2", "美国 1"}),
       {{"日本 1", 90}, {"日本 2", 30}, {"美国 1", 5}}, AutoSelection{"日本 2", R::preferredFastest, "JP", 30}},
      {"a measured later region beats an unmeasured earlier one", nodes({"香港 1", "新加坡 1"}), {{"新加坡 1", 200}},
       AutoSelection{"新加坡 1", R::preferredFastest, "SG", 200}},
      {"no region, nothing measured: the first", nodes({"alpha", "beta"}), {},
       AutoSelection{"alpha", R::fallbackUntested, std::nullopt, std::nullopt}},
      {"outside the preferred regions the fastest", nodes({"德国 1", "alpha", "法国 1"}),
       {{"德国 1", 90}, {"alpha", 70}, {"法国 1", 40}}, AutoSelection{"法国 1", R::fallbackFastest, "FR", 40}},
      {"a measured node without region", nodes({"alpha", "德国 1"}), {{"alpha", 70}},
       AutoSelection{"alpha", R::fallbackFastest, std::nullopt, 70}},
      {"every test failed", nodes({"香港 1", "alpha"}), {{"香港 1", 0}, {"alpha", -1}}, std::nullopt},
      {"plan lines are never chosen",
       {node("info", "剩余流量：12.5 GB"), node("expire", "套餐到期：2030-01-01"), node("alpha")},
       {{"info", 1}},
       AutoSelection{"alpha", R::fallbackUntested, std::nullopt, std::nullopt}},
      {"only plan lines", {node("香港 info", "剩余流量：12.5 GB")}, {}, std::nullopt},
      {"no candidates", {}, {{"x", 5}}, std::nullopt},
      {"region from the display name when the tag has none", {node("n1", "Tokyo 01"), node("n2", "alpha")}, {},
       AutoSelection{"n1", R::preferredUntested, "JP", std::nullopt}},
      {"the tag's region goes before the name's", {node("US 1", "香港 1"), node("TW 1")}, {},
       AutoSelection{"TW 1", R::preferredUntested, "TW", std::nullopt}},
  };
  // One selector serves every row, so decide is expected to keep no state between calls.
  const DefaultNodeSelector selector;
  for (const Case& c : cases) {
    // Streaming what names the failing row, since the loop shares one test name.
    EXPECT_EQ(selector.decide(c.candidates, c.latencies), c.expected) << c.what;
  }
}

// launchChoose answers only when decide's choice rests on a measurement: an empty map gives
// preferredUntested, so nullopt; measuring only 德国 1 still leaves the untested HK node winning, so
// nullopt again; a measured fallback or preferred node is returned; all failed gives nullopt.
TEST(NodeSelectorDecide, LaunchChooseNeedsAMeasurement) {
  const DefaultNodeSelector selector;
  const auto candidates = nodes({"香港 1", "德国 1"});
  EXPECT_EQ(selector.decide(candidates, {})->reason, AutoSelectionReason::preferredUntested);
  EXPECT_EQ(selector.launchChoose(candidates, {}), std::nullopt);
  EXPECT_EQ(selector.launchChoose(candidates, {{"德国 1", 20}}), std::nullopt);  // HK untested still wins
  EXPECT_EQ(selector.launchChoose(nodes({"德国 1", "alpha"}), {{"alpha", 20}}), QStringLiteral("alpha"));
  EXPECT_EQ(selector.launchChoose(candidates, {{"香港 1", 20}}), QStringLiteral("香港 1"));
  EXPECT_EQ(selector.launchChoose(candidates, {{"香港 1", 0}, {"德国 1", 0}}), std::nullopt);
}

// A missing region or latency prints as null, and the latency prints without a unit.
TEST(NodeSelectorDecide, TextForm) {
  EXPECT_EQ((AutoSelection{"a", AutoSelectionReason::fallbackUntested, std::nullopt, std::nullopt}).toString(),
            QStringLiteral("AutoSelection(a, fallbackUntested, null, null)"));
  EXPECT_EQ((AutoSelection{"香港 02", AutoSelectionReason::preferredFastest, "HK", 83}).toString(),
            QStringLiteral("AutoSelection(香港 02, preferredFastest, HK, 83)"));
}

// ---- pick ---------------------------------------------------------------------------------------

SubscriptionSource source(const QString& id, const QList<NodeEntry>& nodeList) {
  // The URL is made from the id only so that each source differs; no test here fetches it.
  SubscriptionSource s;
  s.id = id;
  s.url = QStringLiteral("https://") + id + QStringLiteral(".example/sub");
  s.nodes = nodeList;
  return s;
}

// Source A is not in merged.entries and so counts as incomplete; B is merged but holds only a plan
// line; C is the first complete group that yields a node, and its HK node wins as
// preferredUntested.
TEST(SelectionPolicyPick, TakesTheFirstCompleteGroupWithANode) {
  const DefaultNodeSelector selector;
  const DefaultSelectionPolicy policy(selector);

  SubscriptionsSnapshot snapshot;
  const auto incomplete = source("A", nodes({"日本 x", "香港 x"}));  // not merged
  const auto plans = source("B", {node("b-info", "剩余流量：1 GB")});
  const auto good = source("C", nodes({"德国 1", "日本 1", "香港 1"}));
  snapshot.sources = {incomplete, plans, good};
  snapshot.merged.entries = plans.nodes + good.nodes;
  snapshot.merged.outboundsJson = QStringLiteral("[]");
  EXPECT_EQ(policy.pick(snapshot), QStringLiteral("香港 1"));

  // Without a group that yields a node, the first merged entry.
  snapshot.sources = {incomplete, plans};
  // With no group yielding a node, pick falls back to the first merged entry even when it is a
  // plan line.
  snapshot.merged.entries = plans.nodes;
  EXPECT_EQ(policy.pick(snapshot), QStringLiteral("b-info"));

  // An empty snapshot has neither groups nor merged entries, so nothing is picked.
  EXPECT_EQ(policy.pick(SubscriptionsSnapshot{}), std::nullopt);

  // A group of regionless nodes gives its first.
  snapshot.sources = {source("D", nodes({"alpha", "beta"}))};
  // Regionless, unmeasured nodes fall back to the first of the group.
  snapshot.merged.entries = snapshot.sources[0].nodes;
  EXPECT_EQ(policy.pick(snapshot), QStringLiteral("alpha"));
}

// ---- ports with held answers --------------------------------------------------------------------

// A port's future that the test completes (or fails) when it chooses, acting on the world first.
class Held {
 public:
  // Every wait before the next release awaits the same completer's future, and calls counts them
  // so a test can tell whether this port was reached.
  QCoro::Task<> wait() {
    ++calls;
    const SharedFuture<void> future = completer_->future();
    co_await future;
  }
  // meanwhile runs before completion so that its changes are already in place when the waiting
  // coroutine resumes; the fresh completer is swapped in first, so a later wait suspends again
  // instead of finding a finished future.
  void release(const std::function<void()>& meanwhile = {}) {
    if (meanwhile) meanwhile();
    auto done = std::exchange(completer_, std::make_unique<Completer<void>>());
    done->complete();
  }
  // Same swap as release, but the waiter resumes with a runtime_error thrown from its co_await.
  void fail() {
    auto done = std::exchange(completer_, std::make_unique<Completer<void>>());
    done->fail(std::make_exception_ptr(std::runtime_error("port failed")));
  }
  int calls = 0;

 private:
  std::unique_ptr<Completer<void>> completer_ = std::make_unique<Completer<void>>();
};

// done is set once the task ends either way; exactly one of value or error is then filled.
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

template <typename T>
QCoro::Task<> capture(std::shared_ptr<Outcome<T>> out, QCoro::Task<T> task) {
  // Catching everything keeps an exception from escaping the detached coroutine, where no caller
  // could see it.
  try {
    out->value.emplace(co_await std::move(task));
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

// Checks of done right after start rely on the task having run up to its first suspension; the
// shared_ptr keeps the Outcome alive for the detached coroutine.
template <typename T>
std::shared_ptr<Outcome<T>> start(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  detach(capture<T>(out, std::move(task)));
  return out;
}

struct GroupWorld {
  // Group G has three nodes while "Other" adds a node outside it; 日本 1 starts as the selected tag,
  // so a change of selectedTag during a step stands for the user choosing.
  GroupWorld() {
    SubscriptionSource s = source("G", nodes({"日本 1", "香港 1", "德国 1"}));
    snapshot.sources = {s, source("Other", nodes({"美国 9"}))};
    snapshot.merged.entries = s.nodes + snapshot.sources[1].nodes;
    snapshot.merged.outboundsJson = QStringLiteral("[]");
    snapshot.selectedTag = QStringLiteral("日本 1");
  }

  // Every lambda captures this, so the world must outlive the selector built from these ports.
  GroupAutoSelectPorts ports() {
    GroupAutoSelectPorts p;
    p.snapshot = [this] { return snapshot; };
    p.latencies = [this] { return latencies; };
    // Records which group was tested and suspends until test is released or failed.
    p.runLatencyTest = [this](QString id) {
      testedIds.append(id);
      return test.wait();
    };
    // Automatic switches must never be flagged as user-initiated; the answer is read after the
    // wait, so a case may change switchAnswer before release.
    p.selectNode = [this](QString tag, bool userInitiated) -> QCoro::Task<bool> {
      switched.append(tag);
      EXPECT_FALSE(userInitiated);
      co_await switchWait.wait();
      co_return switchAnswer;
    };
    // Storing also updates selectedTag, so a later snapshot read sees the automatic choice rather
    // than a user change.
    p.select = [this](const QString& tag) {
      stored.append(tag);
      snapshot.selectedTag = tag;
    };
    return p;
  }

  SubscriptionsSnapshot snapshot;
  NodeLatencies latencies;
  Held test;
  Held switchWait;
  bool switchAnswer = true;
  QStringList testedIds, switched, stored;
};

TEST(GroupAutoSelector, MeasuresWhenNothingWasMeasuredThenSwitchesAndStores) {
  GroupWorld world;
  RecordingLog log;
  const DefaultNodeSelector selector;
  GroupAutoSelector group(world.ports(), selector, log);

  // Nothing is measured, so the run is expected to suspend inside the latency test for G.
  auto run = start(group.run(QStringLiteral("G")));
  ASSERT_FALSE(run->done);
  EXPECT_EQ(world.testedIds, QStringList{QStringLiteral("G")});
  // HK at 83 ms wins over JP at 120 ms because HK is the earlier preferred region, not because it
  // is faster.
  world.test.release([&] { world.latencies = {{"日本 1", 120}, {"香港 1", 83}}; });
  ASSERT_FALSE(run->done);  // switching
  EXPECT_EQ(world.switched, QStringList{QStringLiteral("香港 1")});
  // Storing waits until selectNode has answered true.
  EXPECT_TRUE(world.stored.isEmpty());
  world.switchWait.release();
  ASSERT_TRUE(run->done);
  const AutoSelection expected{"香港 1", AutoSelectionReason::preferredFastest, "HK", 83};
  EXPECT_EQ(*run->value, (GroupAutoSelectResult{GroupAutoSelectOutcome::applied, QStringLiteral("香港 1"), expected}));
  EXPECT_EQ(world.stored, QStringList{QStringLiteral("香港 1")});
  ASSERT_EQ(log.lines.size(), 1);
  EXPECT_EQ(log.lines[0].tag, QStringLiteral("auto-select"));
  EXPECT_EQ(log.lines[0].level, LogLevel::info);
  // The single line names outcome, tag, reason, region and latency in ms.
  EXPECT_EQ(log.lines[0].message, QStringLiteral("分组自动选择：applied 香港 1（preferredFastest HK 83ms）"));
}

TEST(GroupAutoSelector, EveryOutcomeWithItsOneLine) {
  using O = GroupAutoSelectOutcome;
  struct Case {
    const char* what;
    QString id;
    // Each hook runs only if the run actually suspends at that step; none is a no-op.
    std::function<void(GroupWorld&)> before;       // the world when the run starts
    std::function<void(GroupWorld&)> duringTest;   // while the latency test runs (when one runs)
    std::function<void(GroupWorld&)> duringSwitch; // while the switch runs (when one runs)
    O outcome;
    QString line;
    QStringList stored;
    // How many times the latency test is expected to be requested.
    int tests;
  };
  const auto none = [](GroupWorld&) {};
  // Existing latencies, even failed ones, count as a measurement, so only the user-choice row runs
  // a test; in the one-failed row 日本 1 is already selected and the case expects applied with
  // nothing stored.
  const Case cases[] = {
      {"unknown source", "nope", none, none, none, O::noSource, "分组自动选择：noSource", {}, 0},
      {"plan lines only", "P",
       [](GroupWorld& w) { w.snapshot.sources.append(source("P", {node("p", "剩余流量：3 GB")})); }, none, none,
       O::noCandidates, "分组自动选择：noCandidates", {}, 0},
      {"the user chose during the test", "G", none,
       [](GroupWorld& w) { w.snapshot.selectedTag = QStringLiteral("德国 1"); }, none, O::userChangedSelection,
       "分组自动选择：userChangedSelection", {}, 1},
      {"all failed", "G", [](GroupWorld& w) { w.latencies = {{"日本 1", 0}, {"香港 1", 0}, {"德国 1", -1}}; }, none,
       none, O::allUnreachable, "分组自动选择：allUnreachable", {}, 0},
      {"one failed value counts as measured", "G", [](GroupWorld& w) { w.latencies = {{"香港 1", 0}}; }, none, none,
       O::applied, "分组自动选择：applied 日本 1（preferredUntested JP）", {}, 0},
      {"the switch is refused", "G",
       [](GroupWorld& w) {
         // HK untested beats the measured DE node, and the refused switch yields switchRejected
         // with nothing stored.
         w.latencies = {{"德国 1", 40}};
         w.switchAnswer = false;
       },
       none, none, O::switchRejected, "分组自动选择：switchRejected 香港 1（preferredUntested HK）", {}, 0},
      {"the user chose during the switch", "G", [](GroupWorld& w) { w.latencies = {{"香港 1", 50}}; }, none,
       [](GroupWorld& w) { w.snapshot.selectedTag = QStringLiteral("美国 9"); }, O::userChangedSelection,
       "分组自动选择：userChangedSelection", {}, 0},
      {"regionless fallback", "R",
       [](GroupWorld& w) {
         // beta is the only measured node, so it beats the unmeasured alpha as fallbackFastest and
         // is stored.
         w.snapshot.sources.append(source("R", nodes({"alpha", "beta"})));
         w.latencies = {{"beta", 70}};
       },
       none, none, O::applied, "分组自动选择：applied beta（fallbackFastest 70ms）", {"beta"}, 0},
  };
  for (const Case& c : cases) {
    GroupWorld world;
    c.before(world);
    RecordingLog log;
    const DefaultNodeSelector selector;
    GroupAutoSelector group(world.ports(), selector, log);
    auto run = start(group.run(c.id));
    // calls tells a suspension in the latency test apart from one in the switch, which is released
    // next.
    if (!run->done && world.test.calls > 0) world.test.release([&] { c.duringTest(world); });
    if (!run->done) world.switchWait.release([&] { c.duringSwitch(world); });
    ASSERT_TRUE(run->done) << c.what;
    EXPECT_EQ(run->value->outcome, c.outcome) << c.what;
    // Only applied and switchRejected carry a tag and a selection; every other outcome carries
    // neither.
    const bool carries = c.outcome == O::applied || c.outcome == O::switchRejected;
    EXPECT_EQ(run->value->tag.has_value(), carries) << c.what;
    EXPECT_EQ(run->value->selection.has_value(), carries) << c.what;
    EXPECT_EQ(world.stored, c.stored) << c.what;
    EXPECT_EQ(world.test.calls, c.tests) << c.what;
    // Each outcome, whether skipped, failed or applied, must write exactly one line.
    ASSERT_EQ(log.lines.size(), 1) << c.what;
    EXPECT_EQ(log.lines[0].message, c.line) << c.what;
  }
}

TEST(GroupAutoSelector, AFailingPortPropagatesWithoutALogLine) {
  GroupWorld world;
  RecordingLog log;
  const DefaultNodeSelector selector;
  GroupAutoSelector group(world.ports(), selector, log);
  auto run = start(group.run(QStringLiteral("G")));
  // The awaited latency test throws, and the run is expected to end with that error and no log
  // line.
  world.test.fail();
  ASSERT_TRUE(run->done);
  EXPECT_TRUE(run->error);
  EXPECT_TRUE(log.lines.isEmpty());
}

// ---- launch -------------------------------------------------------------------------------------

struct LaunchWorld {
  // Source A holds 日本 1 and 香港 1, B holds 美国 1 and 新加坡 1, and the selected 美国 1 makes B the group
  // unless a case clears the selection.
  LaunchWorld() {
    const auto a = source("A", nodes({"日本 1", "香港 1"}));
    const auto b = source("B", nodes({"美国 1", "新加坡 1"}));
    snapshot.sources = {a, b};
    snapshot.merged.entries = a.nodes + b.nodes;
    snapshot.merged.outboundsJson = QStringLiteral("[]");
    snapshot.selectedTag = QStringLiteral("美国 1");
  }

  LaunchAutoSelectPorts ports() {
    LaunchAutoSelectPorts p;
    p.automaticSelection = [this] { return automatic; };
    p.autoSelectFastestOnLaunch = [this] { return onLaunch; };
    p.autoConnect = [this] { return autoConnect; };
    p.snapshot = [this] { return snapshot; };
    // refresh, calibrate and the latency round each suspend on their own Held, in that order.
    p.refreshFromSystem = [this] { return refreshWait.wait(); };
    p.connection = [this] { return connection; };
    p.latencyBusy = [this] { return latencyBusy; };
    p.calibrate = [this] { return calibrateWait.wait(); };
    p.runLatencyRound = [this] { return roundWait.wait(); };
    p.latencies = [this] { return latencies; };
    p.select = [this](const QString& tag) {
      stored.append(tag);
      snapshot.selectedTag = tag;
    };
    return p;
  }

  // Defaults let the run pass every skip check and reach the latency round; cases flip one flag to
  // stop earlier.
  bool automatic = true, onLaunch = true, autoConnect = false, latencyBusy = false;
  SubscriptionsSnapshot snapshot;
  ConnectionSnapshot connection;
  NodeLatencies latencies;
  Held refreshWait, calibrateWait, roundWait;
  QStringList stored;
};

TEST(LaunchAutoSelector, EveryOutcomeWithItsOneLine) {
  using Change = std::function<void(LaunchWorld&)>;
  const Change none = [](LaunchWorld&) {};
  struct Case {
    const char* what;
    Change before, duringRefresh, duringCalibration, duringRound;
    QString line;
    QStringList stored;
  };
  // The rows follow the run's order of checks: settings and catalogue before the refresh, busy
  // state after it, busy again after calibration, then the result of the round.
  const Case cases[] = {
      {"auto connect", [](LaunchWorld& w) { w.autoConnect = true; }, none, none, none,
       "启动自动选线：skippedAutoConnect", {}},
      {"automatic off", [](LaunchWorld& w) { w.automatic = false; }, none, none, none,
       "启动自动选线：skippedAutomaticOff", {}},
      {"preference off", [](LaunchWorld& w) { w.onLaunch = false; }, none, none, none,
       "启动自动选线：skippedPreferenceOff", {}},
      {"no group", [](LaunchWorld& w) { w.snapshot = {}; }, none, none, none, "启动自动选线：skippedNoGroup", {}},
      {"one node in the catalogue",
       [](LaunchWorld& w) {
         // A single node in the catalogue leaves nothing to choose between.
         w.snapshot.sources = {source("A", nodes({"日本 1"}))};
         w.snapshot.merged.entries = w.snapshot.sources[0].nodes;
         w.snapshot.selectedTag.reset();
       },
       none, none, none, "启动自动选线：skippedTooFewNodes", {}},
      {"connecting found by the refresh", none,
       [](LaunchWorld& w) { w.connection.phase = ConnectionLayerPhase::connecting; }, none, none,
       "启动自动选线：skippedBusy", {}},
      {"a latency round runs", none, [](LaunchWorld& w) { w.latencyBusy = true; }, none, none,
       "启动自动选线：skippedBusy", {}},
      {"busy after calibration", none, none, [](LaunchWorld& w) { w.connection.busy = true; }, none,
       "启动自动选线：skippedBusyAfterCalibration", {}},
      {"the user chose during the round", none, none, none,
       [](LaunchWorld& w) { w.snapshot.selectedTag = QStringLiteral("新加坡 1"); }, "启动自动选线：notApplied", {}},
      {"connected during the round", none, none, none,
       [](LaunchWorld& w) { w.connection.phase = ConnectionLayerPhase::on; }, "启动自动选线：notApplied", {}},
      {"nothing measured", none, none, none, none, "启动自动选线：noEvidence", {}},
      {"already the fastest", none, none, none, [](LaunchWorld& w) { w.latencies = {{"美国 1", 90}}; },
       "启动自动选线：unchanged 美国 1", {}},
      {"the group is the selected tag's source", none, none, none,
       [](LaunchWorld& w) { w.latencies = {{"新加坡 1", 20}, {"美国 1", 0}}; }, "启动自动选线：applied 新加坡 1",
       {"新加坡 1"}},
      {"the group is the first source without a selection",
       [](LaunchWorld& w) { w.snapshot.selectedTag.reset(); }, none, none,
       [](LaunchWorld& w) { w.latencies = {{"日本 1", 40}, {"美国 1", 5}}; }, "启动自动选线：applied 日本 1",
       {"日本 1"}},
      {"nodes gone from the catalogue are not chosen", none, none, none,
       [](LaunchWorld& w) {
         // 新加坡 1 is measured but no longer in merged.entries, so it is ignored and nothing
         // measured remains.
         w.snapshot.merged.entries.removeIf([](const NodeEntry& n) { return n.tag == u"新加坡 1"; });
         w.latencies = {{"新加坡 1", 20}};
       },
       "启动自动选线：noEvidence", {}},
  };
  for (const Case& c : cases) {
    LaunchWorld world;
    c.before(world);
    RecordingLog log;
    const DefaultNodeSelector selector;
    LaunchAutoSelector launch(world.ports(), selector, log);
    auto run = start(launch.run());
    // Each release happens only if the run is still suspended, since skip rows finish before the
    // later steps.
    if (!run->done) world.refreshWait.release([&] { c.duringRefresh(world); });
    if (!run->done) world.calibrateWait.release([&] { c.duringCalibration(world); });
    if (!run->done) world.roundWait.release([&] { c.duringRound(world); });
    ASSERT_TRUE(run->done) << c.what;
    // Skips and non-applied results are ordinary outcomes, not errors.
    EXPECT_FALSE(run->error) << c.what;
    EXPECT_EQ(world.stored, c.stored) << c.what;
    ASSERT_EQ(log.lines.size(), 1) << c.what;
    EXPECT_EQ(log.lines[0].tag, QStringLiteral("launch-select")) << c.what;
    EXPECT_EQ(log.lines[0].message, c.line) << c.what;
  }
}

TEST(LaunchAutoSelector, AFailingPortPropagatesWithoutALogLine) {
  LaunchWorld world;
  RecordingLog log;
  const DefaultNodeSelector selector;
  LaunchAutoSelector launch(world.ports(), selector, log);
  auto run = start(launch.run());
  // The refresh completes, then calibration throws; the error must reach the caller with no line
  // and nothing stored.
  world.refreshWait.release();
  world.calibrateWait.fail();
  ASSERT_TRUE(run->done);
  EXPECT_TRUE(run->error);
  EXPECT_TRUE(log.lines.isEmpty());
  EXPECT_TRUE(world.stored.isEmpty());
}

}  // namespace
}  // namespace movaro
