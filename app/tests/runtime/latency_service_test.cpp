/*
 * Tests `DefaultLatencyService` on top of the connection fixture's fake tunnel, clock and log.
 * While disconnected a round starts the platform's pre-connect URL test and polls it; once
 * connected it calls the kernel's urlTestAll instead. Each state change is published through
 * changes(), the test records it in published, and the finished report is written to latency.log.
 * Time only moves through `h.advance`, which makes deadlines, calibration delays and pauses
 * deterministic. Tests also cover joining rounds, clearing, probes with their own budgets, and the
 * tunnel coming up or going away mid-round.
 */
#include "core/runtime/default_latency_service.h"

#include <gtest/gtest.h>

#include <QFile>

#include "connection_fixture.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test_support::ConnectionFixture;
using test_support::pumpUntil;
using test_support::Started;

QString q(const char* utf8) { return QString::fromUtf8(utf8); }
// The flag is two surrogate pairs in UTF-16, so this tag sorts after plain ASCII tags by code
// unit.
const QString kHk = QStringLiteral("🇭🇰 Hong Kong 01");
const QString kTokyo = QStringLiteral("Tokyo");

// Counts below one take the base 55s, and each table ends at the 310s cap. A pre-connect round
// first rises after 10 nodes and reaches the cap at 111. A via-tunnel round rises sooner: at 9
// nodes, with the cap at 89.
TEST(LatencyDeadlines, GrowWithTheNodeCount) {
  const std::pair<int, std::chrono::seconds> preconnect[] = {{-3, 55s}, {0, 55s},   {1, 55s},   {10, 55s},  {11, 73s},
                                                             {20, 73s}, {25, 97s},  {110, 289s}, {111, 310s}, {200, 310s}};
  for (const auto& [n, d] : preconnect) EXPECT_EQ(latencyDeadline(n), d) << n;
  const std::pair<int, std::chrono::seconds> viaTunnel[] = {{-1, 55s}, {0, 55s},  {8, 55s},   {9, 73s},
                                                            {16, 73s}, {17, 97s}, {88, 289s}, {89, 310s}};
  for (const auto& [n, d] : viaTunnel) EXPECT_EQ(viaTunnelLatencyDeadline(n), d) << n;
}

// Equality is identity: two default-built values differ, while a copy equals its source.
TEST(LatencySnapshot, ComparesByIdentity) {
  const LatencySnapshot a;
  const LatencySnapshot b;
  EXPECT_FALSE(a == b);
  const LatencySnapshot copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_FALSE(LatencyRoundState() == LatencyRoundState());
  // A round that is requested but not yet running shows testing only to its requester. Once
  // running, it shows testing to any requester.
  const LatencyRoundState requested({false, std::nullopt, q("a"), false});
  EXPECT_TRUE(requested.showsTesting(q("a")));
  EXPECT_FALSE(requested.showsTesting(q("b")));
  const LatencyRoundState running({true, LatencyRoundKind::preconnect, std::nullopt, false});
  EXPECT_TRUE(running.showsTesting(q("b")));
}

class LatencyServiceTest : public ConnectionFixture {
 protected:
  LatencyServiceTest() {
    build();
    latency = std::make_unique<DefaultLatencyService>(DefaultLatencyService::Dependencies{
        *h.calibrator, *h.source, *h.service, h.log, h.clock, h.tunnel, h.fake});
    // Every published snapshot is appended, so tests can check the sequence of states, not just
    // the last.
    seen = latency->changes([this](const LatencySnapshot& s) { published.append(s); });
    h.tunnel.onPollPreconnectUrlTest = [this] {
      if (polls.isEmpty()) return PreconnectUrlTestProgress{{}, false};
      // Each poll removes the head while more than one entry is queued. The last entry is then
      // returned on every later poll, and an empty queue reports no results and not done.
      return polls.size() > 1 ? polls.takeFirst() : polls.first();
    };
  }
  // Declared first, latency would be destroyed after published, seen and polls, which its
  // callbacks use. Resetting it here destroys it while they still exist.
  ~LatencyServiceTest() override { latency.reset(); }

  int calls(const char* operation) const { return h.tunnel.callCount(q(operation)); }
  QString latencyLog() {
    // The log is written asynchronously, so it is flushed by pumping events before the file is
    // read. A missing file reads as empty.
    Started<void> flushing(h.log.flush());
    pumpUntil([&] { return flushing.done(); });
    QFile file(h.logsDir() + q("/latency.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }
  void holdCalibration(std::chrono::microseconds delay) {
    h.tunnel.pause = [this, delay](QString op) -> QCoro::Task<> {
      // Only the clock probe is delayed, so rounds wait on calibration while other tunnel calls
      // answer at once.
      if (op == q("ntpProbe")) co_await h.fake.delay(delay);
    };
  }
  void comeUp() {
    Started<void> run(service().connect(StartReason::user));
    h.advance(3s);
    // The fixture's connect needs the 3s advance to reach "on".
    ASSERT_EQ(service().snapshot().phase, ConnectionLayerPhase::on);
  }

  std::unique_ptr<DefaultLatencyService> latency;
  QList<LatencySnapshot> published;
  Registration seen;
  QList<PreconnectUrlTestProgress> polls;
};

TEST_F(LatencyServiceTest, APreConnectRoundPollsUntilDoneAndLogsTheReport) {
  h.tunnel.onCurrentNetwork = [] { return NetworkSnapshot{NetworkKind::wifi, true}; };
  h.tunnel.onPreconnectUrlTestReasons = [] { return QHash<QString, QString>{{q("C"), q("i/o timeout")}}; };
  polls = {PreconnectUrlTestProgress{{{kTokyo, 300}}, false},
           PreconnectUrlTestProgress{{{kTokyo, 120}, {kHk, 120}, {q("A"), 40}, {q("C"), 0}, {q("B"), -1}}, true}};
  Started<void> first(latency->runRound(q("sub-1")));
  // The second request joins the running round rather than starting another, hence one
  // startPreconnectUrlTest call.
  Started<void> joined(latency->runRound(q("sub-2")));
  h.advance(2s);
  ASSERT_TRUE(first.done() && joined.done());
  EXPECT_EQ(calls("startPreconnectUrlTest"), 1);
  const LatencySnapshot last = latency->snapshot();
  EXPECT_FALSE(last.round().running());
  EXPECT_EQ(last.round().kind(), LatencyRoundKind::preconnect);
  EXPECT_FALSE(last.round().truncated());
  EXPECT_EQ(last.results().value(kTokyo), 120);
  // requested, running with empty results, progress, done, finished
  ASSERT_GE(published.size(), 4);
  EXPECT_EQ(published[0].round().requestedBy(), q("sub-1"));
  EXPECT_TRUE(published[1].round().running());
  EXPECT_TRUE(published[1].results().isEmpty());
  EXPECT_EQ(published[2].results().value(kTokyo), 300);

  // Equal milliseconds by tag in code-unit order: "Tokyo" before the flag's surrogates.
  const QString log = latencyLog();
  EXPECT_EQ(log, q("2025-01-01T00:00:01Z latency probe (pre-connect)\n"
                   "settings: fake url test\n"
                   "network: wifi (expensive)\n"
                   "clock: ntp ok offset=1500ms\n"
                   "result: ok=3 failed=2 total=5\n"
                   "  A  40ms\n"
                   "  Tokyo  120ms\n"
                   "  🇭🇰 Hong Kong 01  120ms\n"
                   "  B  failed (no reason given)\n"
                   "  C  failed (i/o timeout)"))
      << log.toStdString();
}

TEST_F(LatencyServiceTest, ARequestedRoundShowsTestingWhileTheClockIsCalibrated) {
  // Calibration is held 3s, so after 1s the round exists only as a request.
  holdCalibration(3s);
  Started<void> round(latency->runRound(q("a")));
  h.advance(1s);
  EXPECT_TRUE(latency->snapshot().round().showsTesting(q("a")));
  EXPECT_FALSE(latency->snapshot().round().showsTesting(q("b")));
  polls = {PreconnectUrlTestProgress{{{kTokyo, 80}}, false}};
  h.advance(3s);
  EXPECT_TRUE(latency->snapshot().round().running());
  EXPECT_TRUE(latency->snapshot().round().showsTesting(q("b")));
}

// With no nodes, or with no pre-connect test while disconnected, runRound returns at once,
// publishes nothing and starts no test.
TEST_F(LatencyServiceTest, NoRoundWithoutNodesOrWithoutPreConnectTests) {
  h.source->empty = true;
  Started<void> none(latency->runRound(q("a")));
  ASSERT_TRUE(none.done());
  h.source->empty = false;
  h.tunnel.caps.supportsPreconnectUrlTest = false;
  Started<void> unsupported(latency->runRound(std::nullopt));
  ASSERT_TRUE(unsupported.done());
  EXPECT_TRUE(published.isEmpty());
  EXPECT_EQ(calls("startPreconnectUrlTest"), 0);
}

TEST_F(LatencyServiceTest, ClearingAbandonsTheRoundAndANewOneStartsAtOnce) {
  polls = {PreconnectUrlTestProgress{{{kTokyo, 90}}, false}};
  Started<void> old(latency->runRound(std::nullopt));
  h.advance(2s);
  ASSERT_EQ(latency->snapshot().results().value(kTokyo), 90);
  // Clearing cancels the platform test and ends the round at once, without waiting for the
  // suspended coroutine.
  latency->clearResults();
  EXPECT_FALSE(latency->snapshot().round().running());
  EXPECT_TRUE(latency->snapshot().results().isEmpty());
  EXPECT_EQ(calls("cancelPreconnectUrlTest"), 1);
  Started<void> fresh(latency->runRound(std::nullopt));
  // The new round starts while the old coroutine is still suspended. The old one ends at its next
  // poll without publishing.
  EXPECT_FALSE(old.done());
  EXPECT_EQ(calls("startPreconnectUrlTest"), 2);
  polls = {PreconnectUrlTestProgress{{{kHk, 70}}, true}};
  const int before = published.size();
  h.advance(1s);
  ASSERT_TRUE(old.done() && fresh.done());
  // Only the new round published: the old one stopped at its next check.
  for (int i = before; i < published.size(); ++i) EXPECT_FALSE(published[i].results().contains(kTokyo));
  EXPECT_EQ(latency->snapshot().results(), (QHash<QString, int>{{kHk, 70}}));
}

TEST_F(LatencyServiceTest, TheTunnelComingUpDiscardsAPreConnectRound) {
  polls = {PreconnectUrlTestProgress{{{kTokyo, 90}}, false}};
  Started<void> round(latency->runRound(std::nullopt));
  h.advance(2s);
  ASSERT_TRUE(latency->snapshot().round().running());
  // Pre-connect results do not count once the tunnel is up, so they are discarded rather than
  // kept.
  comeUp();
  EXPECT_TRUE(h.logged(q("tunnel came up during a pre-connect round; results discarded"), q("latency")));
  EXPECT_FALSE(latency->snapshot().round().running());
  EXPECT_TRUE(latency->snapshot().results().isEmpty());
  EXPECT_TRUE(round.done());
}

// A via-tunnel round with no connected tunnel cannot go on, so it stops and keeps the partial
// results. This differs from the pre-connect case, where results are discarded.
TEST_F(LatencyServiceTest, TheTunnelGoingAwayStopsAViaTunnelRoundKeepingItsResults) {
  comeUp();
  h.tunnel.onConnectedUrlTestAll = [] { return QHash<QString, int>{{kTokyo, 33}}; };
  Started<void> round(latency->runRound(std::nullopt));
  ASSERT_TRUE(round.done());
  EXPECT_EQ(latency->snapshot().round().kind(), LatencyRoundKind::viaTunnel);
  EXPECT_EQ(latency->snapshot().results().value(kTokyo), 33);
  EXPECT_TRUE(latencyLog().contains(q("settings: tunnel kernel urlTestAll")));

  // A second round is slow; the tunnel goes down meanwhile.
  h.tunnel.pause = [this](QString op) -> QCoro::Task<> {
    if (op == q("connectedUrlTestAll")) co_await h.fake.delay(20s);
  };
  Started<void> slow(latency->runRound(std::nullopt));
  const LatencySnapshot running = latency->snapshot();
  ASSERT_TRUE(running.round().running());
  h.tunnel.goDown();
  h.advance(1s);
  EXPECT_TRUE(h.logged(q("tunnel went away during a via-tunnel round; stopped"), q("latency")));
  EXPECT_FALSE(latency->snapshot().round().running());
  EXPECT_EQ(latency->snapshot().results(), running.results());
  EXPECT_EQ(calls("cancelConnectedUrlTest"), 1);
  // The slow call only ends when its 20s pause runs out, and ending then does not restart the
  // stopped round.
  h.advance(30s);
  EXPECT_TRUE(slow.done());
  EXPECT_FALSE(latency->snapshot().round().running());
}

// The fixture's node count is at most 8, so the deadline is the 55s base: the round is still
// waiting at 54s and truncated at 55s.
TEST_F(LatencyServiceTest, AViaTunnelRoundWithoutAnswerIsTruncatedAtItsDeadline) {
  comeUp();
  h.tunnel.pause = [this](QString op) -> QCoro::Task<> {
    if (op == q("connectedUrlTestAll")) co_await h.fake.delay(10min);
  };
  Started<void> round(latency->runRound(std::nullopt));
  h.advance(54s);
  EXPECT_FALSE(round.done());
  h.advance(1s);
  ASSERT_TRUE(round.done());
  EXPECT_TRUE(latency->snapshot().round().truncated());
  EXPECT_EQ(calls("cancelConnectedUrlTest"), 1);
  EXPECT_TRUE(h.logged(q("via-tunnel latency truncated at 55s"), q("latency")));
  const QString log = latencyLog();
  EXPECT_TRUE(log.contains(q("error: no answer within 55s\ntruncated: deadline reached before the kernel reported done\n"
                             "result: ok=0 failed=0 total=0")))
      << log.toStdString();
}

TEST_F(LatencyServiceTest, PollsFailingUntilTheDeadlineTruncateTheRound) {
  // Every poll throws. Each failure is logged, and polling goes on until the deadline truncates
  // the round.
  h.tunnel.onPollPreconnectUrlTest = []() -> PreconnectUrlTestProgress { throw std::runtime_error("pipe closed"); };
  Started<void> round(latency->runRound(std::nullopt));
  h.advance(54s);
  EXPECT_FALSE(round.done());
  h.advance(2s);
  ASSERT_TRUE(round.done());
  EXPECT_TRUE(latency->snapshot().round().truncated());
  EXPECT_TRUE(h.logged(q("pollPreconnectUrlTest failed: pipe closed"), q("latency")));
  EXPECT_TRUE(h.logged(q("preconnect latency truncated at 55s (polling kept failing)"), q("latency")));
  EXPECT_EQ(calls("cancelPreconnectUrlTest"), 1);
  EXPECT_TRUE(latencyLog().contains(q("truncated: deadline reached before the kernel reported done")));
}

TEST_F(LatencyServiceTest, AProbeFollowsARunningRound) {
  polls = {PreconnectUrlTestProgress{{{kHk, 50}}, false}, PreconnectUrlTestProgress{{{kHk, 50}, {kTokyo, 60}}, false}};
  Started<void> round(latency->runRound(std::nullopt));
  h.advance(1s);
  // The probe reads the running round instead of starting its own test. It returns only the tags
  // it asked for, once the second poll reports Tokyo.
  Started<QHash<QString, int>> probing(latency->probe({kTokyo}, CancelToken(), 30s));
  h.advance(1s);
  ASSERT_TRUE(probing.done());
  EXPECT_EQ(probing.take(), (QHash<QString, int>{{kTokyo, 60}}));
  EXPECT_EQ(calls("startPreconnectUrlTest"), 1);
  // An empty tag list returns at once without touching the platform.
  Started<QHash<QString, int>> empty(latency->probe({}, CancelToken(), 30s));
  ASSERT_TRUE(empty.done());
  EXPECT_TRUE(empty.take().isEmpty());
  EXPECT_EQ(calls("startPreconnectUrlTest"), 1);
}

TEST_F(LatencyServiceTest, ACancelledProbeCancelsOnlyItsOwnTest) {
  // Alone: cancelled during its wait, it returns what it has and cancels its test.
  CancelToken alone;
  polls = {PreconnectUrlTestProgress{{{kTokyo, 70}}, false}};
  Started<QHash<QString, int>> first(latency->probe({kTokyo, kHk}, alone, 30s));
  h.advance(1s);
  // The probe is alone on the platform's test, so cancelling it returns the partial result and
  // cancels that test.
  alone.cancel();
  ASSERT_TRUE(first.done());
  EXPECT_EQ(first.take(), (QHash<QString, int>{{kTokyo, 70}}));
  EXPECT_EQ(calls("cancelPreconnectUrlTest"), 1);

  // A round took the platform's test over: the cancelled probe leaves it alone.
  CancelToken second;
  Started<QHash<QString, int>> probing(latency->probe({kTokyo, kHk}, second, 30s));
  h.advance(100ms);
  Started<void> round(latency->runRound(std::nullopt));
  h.advance(100ms);
  // The round now owns the test, so cancelling the probe leaves the cancel count at 1 and the
  // round running.
  second.cancel();
  ASSERT_TRUE(probing.done());
  EXPECT_EQ(calls("cancelPreconnectUrlTest"), 1);
  EXPECT_TRUE(latency->snapshot().round().running());
}

TEST_F(LatencyServiceTest, AProbeRunsOutOfBudgetAndStopsWhenTheTunnelComesUp) {
  // The 5s budget runs out with no result, so the probe returns empty and cancels its test.
  Started<QHash<QString, int>> probing(latency->probe({kTokyo}, CancelToken(), 5s));
  h.advance(6s);
  ASSERT_TRUE(probing.done());
  EXPECT_TRUE(probing.take().isEmpty());
  EXPECT_EQ(calls("cancelPreconnectUrlTest"), 1);

  Started<QHash<QString, int>> again(latency->probe({kTokyo}, CancelToken(), 30s));
  h.advance(1s);
  // A probe of pre-connect latency has no meaning once connected, so it stops and logs why.
  comeUp();
  EXPECT_TRUE(h.logged(q("tunnel came up during a check probe; probe stopped"), q("latency")));
  h.advance(1s);
  ASSERT_TRUE(again.done());
}

}  // namespace
}  // namespace movaro
