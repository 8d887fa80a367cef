/*
 * Tests for DefaultConnectionChecker. It runs against a scripted HTTP transport, latency service
 * and clock calibrator, and a FakeTunnelPlatform whose operations can be held forever by name, all
 * on a FakeScheduler's virtual clock. Each test adjusts the healthy defaults set up in the fixture
 * constructor and starts a run through start(), which listens to the report stream. It then
 * advances the scheduler and inspects the collected reports, their row codes and the info entry
 * tagged conncheck. expectEndedCleanly checks the shared end-of-run contract: only the last report
 * is not pending, done fires once, no timers remain, and the run handle expires once the stream is
 * dropped.
 */
#include <gtest/gtest.h>

#include <QSet>

#include "core/async/fake_scheduler.h"
#include "core/async/shared_future.h"
#include "core/contracts/http_transport.h"
#include "core/contracts/runtime/clock_calibrator.h"
#include "core/contracts/runtime/latency_service.h"
#include "core/contracts/unsupported_operation_error.h"
#include "core/runtime/connection_checker.h"
#include "fake_tunnel_platform.h"
#include "storage/recording_log.h"

namespace movaro {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::FakeTunnelPlatform;
using testing_fakes::RecordingLog;

// Parses an ISO-8601 literal into an Instant; used for the scheduler's start time and for expiry
// instants in user info.
Instant utc(const char* iso) { return *Instant::fromIsoString(QString::fromLatin1(iso)); }
QString q(const char* utf8) { return QString::fromUtf8(utf8); }

// Appends every request in arrival order before delegating to handler, so tests can check the
// method, headers and byte cap afterwards; an absent cancel token becomes a default CancelToken,
// so handlers always receive one.
class ScriptedHttp final : public HttpTransport {
 public:
  std::function<QCoro::Task<HttpResult>(HttpRequestSpec, CancelToken)> handler;
  QList<HttpRequestSpec> requests;
  QCoro::Task<HttpResult> send(HttpRequestSpec request, std::optional<CancelToken> cancel) override {
    requests.append(request);
    return handler(request, cancel.value_or(CancelToken()));
  }
};

// Records each list of tags passed to probe. Every other member is inert, so a checker that called
// runRound or snapshot would see no effect.
class ScriptedLatency final : public LatencyService {
 public:
  std::function<QCoro::Task<QHash<QString, int>>(QStringList, CancelToken)> handler;
  QList<QStringList> probes;
  QCoro::Task<QHash<QString, int>> probe(QStringList tags, CancelToken cancel, Scheduler::Duration budget) override {
    probes.append(tags);
    // Any probe budget other than 30 seconds fails the running test, so every test also checks
    // that budget.
    EXPECT_EQ(budget, seconds(30));
    return handler(tags, cancel);
  }
  // The checker only probes.
  QCoro::Task<> runRound(std::optional<QString>) override { co_return; }
  void clearResults() override {}
  LatencySnapshot snapshot() const override { return {}; }
  Registration changes(std::function<void(const LatencySnapshot&)>) override { return {}; }
};

// Counts only ensureCalibrated calls, not recalibrate. lastReading returns whatever the test
// stored, and the fixture's 120 ms ntp reading is what the first test expects to see in the log.
class ScriptedCalibrator final : public ClockCalibrator {
 public:
  std::function<QCoro::Task<std::optional<std::int64_t>>()> handler;
  std::optional<ClockReading> reading;
  int calls = 0;
  std::optional<std::int64_t> offsetMs() const override { return std::nullopt; }
  QCoro::Task<std::optional<std::int64_t>> ensureCalibrated() override {
    ++calls;
    return handler();
  }
  QCoro::Task<std::optional<std::int64_t>> recalibrate() override { return handler(); }
  std::optional<ClockReading> lastReading() const override { return reading; }
  QString lastSummary() const override { return {}; }
};

// Completes the task on its first await without touching the scheduler, so handlers built on it
// settle synchronously inside start() or advance().
template <typename T>
QCoro::Task<T> answer(T value) {
  co_return value;
}

// Completes only once the scheduler has been advanced by delay; for example, a 2 s delay keeps a
// subscription download open until the test calls advance(seconds(2)).
template <typename T>
QCoro::Task<T> after(FakeScheduler& scheduler, Scheduler::Duration delay, T value) {
  co_await scheduler.delay(delay);
  co_return value;
}

// Waits for the token, then fails as a cancelled call does.
template <typename T>
QCoro::Task<T> untilCancelled(CancelToken token) {
  // Only the checker's own cancellation (a deadline or the caller's token) releases this task, so
  // tests built on it measure the checker's timers rather than the handler's.
  co_await token.whenCancelled();
  throw MovaroFailure(FailureCode::cancelled);
}

// The fixture owns every dependency plus the listener state. Members are declared before checker
// so they are constructed first, since members initialise in declaration order.
class ConnectionCheckerTest : public ::testing::Test {
 protected:
  // The defaults describe a healthy macOS platform: a physical probe that always succeeds,
  // connected URL tests that report t1 at 120 ms (all) or 80 ms (single), HTTP answers that
  // satisfy the no-content check, 90 ms latency for every tag, and a calibrated clock.
  ConnectionCheckerTest() {
    constants.noContentUrl = QStringLiteral("https://127.0.0.1:9/generate_204");
    constants.captivePortalHttpsUrl = QStringLiteral("https://127.0.0.1:9/portal.html");
    platform.caps.kind = PlatformKind::macos;
    platform.caps.supportsPreconnectUrlTest = true;
    platform.caps.supportsConnectedUrlTest = true;
    platform.caps.physicalProbe = PhysicalProbeSupport::always;
    // The platform hands pause an operation name, and maybeHold suspends forever for names in
    // held; this is how tests make a platform operation never answer.
    platform.pause = [this](QString operation) { return maybeHold(operation); };
    platform.onCurrentNetwork = [] { return NetworkSnapshot{.kind = NetworkKind::wifi}; };
    platform.onPhysicalProbe = [](const PhysicalProbeRequest&, const CancelToken&) {
      PhysicalProbeResult r;
      r.dns = ProbeStep::ok;
      r.http = CaptiveHttpReply{200, std::nullopt, true};
      r.tcp = ProbeStep::ok;
      r.diag = {QStringLiteral("dns ok"), QStringLiteral("http 200")};
      return std::optional<PhysicalProbeResult>(r);
    };
    platform.onPreflight = [](TunnelMethod) { return TunnelPreflight{}; };
    platform.onConnectedUrlTestAll = [] { return QHash<QString, int>{{"t1", 120}}; };
    platform.onConnectedUrlTestOne = [](const QString&) { return std::optional<int>(80); };
    http.handler = [](HttpRequestSpec request, CancelToken) {
      // The no-content URL's path ends in 204 and gets 204, while the captive-portal page gets
      // 200.
      return answer(HttpResult{request.uri.path().endsWith(QStringLiteral("204")) ? 204 : 200});
    };
    latency.handler = [](QStringList tags, CancelToken) {
      QHash<QString, int> results;
      // Each requested tag gets 90 ms, which the first test expects in the log as t1:90 t2:90
      // t3:90.
      for (const QString& tag : tags) results.insert(tag, 90);
      return answer(results);
    };
    calibrator.handler = [] { return answer(std::optional<std::int64_t>(0)); };
    calibrator.reading = ClockReading{120, ClockSource::ntp, false};
  }

  // Cancels the listener and then drops the stream, the same order expectEndedCleanly uses, so
  // tests that never call it still release their run.
  ~ConnectionCheckerTest() override {
    subscription.cancel();
    stream.reset();
  }

  QCoro::Task<> maybeHold(QString operation) {
    // never is never completed, so awaiting its future suspends for good; operations not in held
    // return at once.
    if (held.contains(operation)) co_await never.future();
  }

  // One subscription S1 with three lines, 1 byte downloaded of 100 GiB (100 × 1073741824 bytes),
  // with user info marked fresh and a refresh one virtual hour ago. The tests treat these facts as
  // healthy and not worth a download.
  CheckSubscriptionFacts subscriptionFacts() const {
    CheckSubscriptionFacts facts;
    facts.subscriptionCount = 1;
    facts.lineCount = 3;
    facts.subscriptionId = QStringLiteral("S1");
    facts.url = QStringLiteral("https://sub.example.test/s1");
    facts.userInfo = SubscriptionUserInfo{.download = 1, .total = 100LL * 1073741824};
    facts.userInfoFresh = true;
    facts.lastRefreshedAt = scheduler.now() - std::chrono::hours(1);
    return facts;
  }

  // The current line is t1 with three nodes, which is why the latency probe expects the tags t1,
  // t2 and t3 in that order.
  ConnectionCheckContext context(ConnectionLayerPhase phase) {
    ConnectionCheckContext ctx;
    ctx.snapshot.phase = phase;
    ctx.subscriptionFacts = subscriptionFacts();
    ctx.lineFacts.tag = QStringLiteral("t1");
    ctx.lineFacts.name = QStringLiteral("Tokyo 01");
    ctx.lineFacts.subscriptionId = QStringLiteral("S1");
    ctx.lineFacts.nodes = {CheckNode{"t1", "Tokyo 01", "S1", QStringLiteral("JP")},
                           CheckNode{"t2", "Hong Kong 01", "S1", QStringLiteral("HK")},
                           CheckNode{"t3", "Dallas 01", "S1", QStringLiteral("US")}};
    // Counts every reload and prefers reloadFacts when a test sets one, so a test can script how
    // the facts change across polls.
    ctx.reloadSubscriptionFacts = [this] {
      ++reloads;
      return reloadFacts ? reloadFacts() : subscriptionFacts();
    };
    // Records each URL the checker downloads, then defers to the probe member so a test can swap
    // the download behaviour.
    ctx.probeSubscription = [this](QString url, CancelToken cancel) {
      probedUrls.append(url);
      return probe(cancel);
    };
    ctx.timeSensitive = [](QString) { return answer(std::optional<bool>(true)); };
    return ctx;
  }

  // Captures the run handle before listening, so the weak pointer can later prove that dropping
  // the stream freed the run. A stream takes only one listener, so call this once per stream.
  void start(ConnectionCheckContext ctx, CancelToken token = {}) {
    stream.emplace(checker.run(std::move(ctx), token));
    runHandle = stream->runHandle();
    subscription = stream->listen({[this](const CheckReportPtr& r) { reports.append(r); }, [this] { ++done; }});
  }

  // Lists row codes in rows() order; the tests compare them as network, subscriptions, line, then
  // proxy or preflight.
  QStringList codes(const CheckReportPtr& report) const {
    QStringList list;
    for (const CheckRow& row : report->rows()) list.append(row.code);
    return list;
  }
  // Keeps only info-level lines tagged conncheck; a finished run is expected to write exactly one
  // such entry.
  QStringList conncheckEntries() const {
    QStringList entries;
    for (const auto& line : log.lines) {
      if (line.tag == QStringLiteral("conncheck") && line.level == LogLevel::info) entries.append(line.message);
    }
    return entries;
  }
  // The run ended cleanly: one final report, closed, nothing left on the clock, the run freed.
  void expectEndedCleanly() {
    ASSERT_FALSE(reports.isEmpty());
    EXPECT_FALSE(reports.last()->pending);
    // Every report before the last must still be pending; << i names the offending index when it
    // fails.
    for (qsizetype i = 0; i + 1 < reports.size(); ++i) EXPECT_TRUE(reports[i]->pending) << i;
    EXPECT_EQ(done, 1);
    // Zero pending timers shows every deadline and retry was torn down when the run ended.
    EXPECT_EQ(scheduler.pendingTimerCount(), 0);
    subscription.cancel();
    stream.reset();
    EXPECT_TRUE(runHandle.expired());
  }

  // Virtual time starts at this fixed instant, and subscriptionFacts derives lastRefreshedAt from
  // it.
  FakeScheduler scheduler{utc("2025-05-10T04:00:00Z")};
  KernelConfigConstants constants = KernelConfigConstants::standard();
  FakeTunnelPlatform platform;
  ScriptedHttp http;
  ScriptedLatency latency;
  ScriptedCalibrator calibrator;
  RecordingLog log;
  Completer<void> never;
  QSet<QString> held;
  // By default a download finishes at once with the same 100 GiB user info as the facts.
  std::function<QCoro::Task<FetchedSubscription>(CancelToken)> probe = [](CancelToken) {
    FetchedSubscription fetched;
    fetched.userInfo = SubscriptionUserInfo{.download = 1, .total = 100LL * 1073741824};
    return answer(fetched);
  };
  std::function<CheckSubscriptionFacts()> reloadFacts;
  QStringList probedUrls;
  int reloads = 0;
  DefaultConnectionChecker checker{platform, http, latency, calibrator, log, scheduler, constants};
  // Optional, so a test can build the stream itself, as the cancel-before-listen test does, and
  // reset it to free the run.
  std::optional<ConnectionCheckStream> stream;
  ConnectionCheckSubscription subscription;
  std::weak_ptr<const void> runHandle;
  QList<CheckReportPtr> reports;
  int done = 0;
};

// In the off phase every slot runs and all answers are immediate, so one virtual second is enough.
// The first report still carries the in-progress detail for the local network, and the single log
// entry records every step in order.
TEST_F(ConnectionCheckerTest, DisconnectedHealthyCheckRunsEverySlotAndLogsOnce) {
  start(context(ConnectionLayerPhase::off));
  scheduler.advance(seconds(1));
  ASSERT_EQ(done, 1);
  EXPECT_EQ(codes(reports.last()), (QStringList{"net.ok", "sub.ok", "line.ok", "pre.ready"}));
  EXPECT_EQ(reports.first()->localNetwork.detail, q("检查中…"));
  EXPECT_EQ(reports.last()->phase, CheckPhase::disconnected);
  EXPECT_EQ(latency.probes, (QList<QStringList>{{"t1", "t2", "t3"}}));
  EXPECT_EQ(calibrator.calls, 1);
  EXPECT_TRUE(probedUrls.isEmpty()) << "a healthy, fresh subscription is not downloaded";
  const QStringList entries = conncheckEntries();
  ASSERT_EQ(entries.size(), 1);
  EXPECT_TRUE(entries[0].startsWith(q("==== 连接检查 ====\nphase=disconnected method=tun\n")));
  EXPECT_TRUE(entries[0].contains(QStringLiteral("physical: dns ok\nphysical: http 200")));
  EXPECT_TRUE(entries[0].contains(QStringLiteral("candidates=3 t1:90 t2:90 t3:90")));
  EXPECT_TRUE(entries[0].contains(QStringLiteral("clock: ntp offset=120ms")));
  EXPECT_TRUE(entries[0].endsWith(QStringLiteral("summary rows=net.ok,sub.ok,line.ok,pre.ready")));
  expectEndedCleanly();
}

// No advance is needed: while connecting the run finishes inside start(). Network state is
// inferred, the line and proxy rows are busy, and neither the physical probe, latency nor download
// is called.
TEST_F(ConnectionCheckerTest, WhileConnectingNothingIsMeasured) {
  auto ctx = context(ConnectionLayerPhase::connecting);
  start(ctx);
  ASSERT_EQ(done, 1);
  EXPECT_EQ(codes(reports.last()), (QStringList{"net.inferred", "sub.ok", "line.busy", "proxy.busy"}));
  EXPECT_EQ(reports.last()->currentNode.detail, q("连接中…"));
  EXPECT_EQ(reports.last()->proxy.detail, q("连接中…"));
  EXPECT_EQ(platform.callCount(QStringLiteral("physicalProbe")), 0);
  EXPECT_TRUE(latency.probes.isEmpty());
  EXPECT_TRUE(probedUrls.isEmpty());
  expectEndedCleanly();
}

TEST_F(ConnectionCheckerTest, WhileDisconnectingRowsSayDisconnecting) {
  // A network kind of none turns the network row into net.none even though the run is only
  // disconnecting.
  platform.onCurrentNetwork = [] { return NetworkSnapshot{.kind = NetworkKind::none}; };
  start(context(ConnectionLayerPhase::disconnecting));
  ASSERT_EQ(done, 1);
  EXPECT_EQ(codes(reports.last()), (QStringList{"net.none", "sub.ok", "line.busy", "proxy.busy"}));
  EXPECT_EQ(reports.last()->currentNode.detail, q("正在断开…"));
  EXPECT_EQ(reports.last()->proxy.detail, q("正在断开…"));
  EXPECT_EQ(reports.last()->phase, CheckPhase::disconnecting);
  expectEndedCleanly();
}

// A probe with DNS failed, HTTP offline and TCP timed out yields net.noInternet. The line row is
// then skipped with skipNet and no latency probe is sent.
TEST_F(ConnectionCheckerTest, AFailedLocalNetworkSkipsTheLineAndTheDownload) {
  platform.onPhysicalProbe = [](const PhysicalProbeRequest&, const CancelToken&) {
    PhysicalProbeResult r;
    r.dns = ProbeStep::failed;
    r.http = CaptiveHttpFailure{ProbeFailure::offline};
    r.tcp = ProbeStep::timedOut;
    return std::optional<PhysicalProbeResult>(r);
  };
  auto ctx = context(ConnectionLayerPhase::off);
  ctx.subscriptionFacts.userInfoFresh = false;  // would be worth a download otherwise
  start(ctx);
  scheduler.advance(seconds(10));
  ASSERT_EQ(done, 1);
  EXPECT_EQ(codes(reports.last()), (QStringList{"net.noInternet", "sub.ok", "line.skipNet", "pre.ready"}));
  EXPECT_EQ(reports.last()->currentNode.detail, q("先解决网络问题"));
  EXPECT_TRUE(latency.probes.isEmpty());
  EXPECT_TRUE(probedUrls.isEmpty());
  expectEndedCleanly();
}

// In the on phase an empty connected URL test marks the line down, which escalates to downloading
// the subscription. The download completes after 2 s with an expiry earlier than the scheduler's
// start, so the row turns sub.expired.
TEST_F(ConnectionCheckerTest, ConnectedWithTheNodeDownEscalatesToTheSubscription) {
  platform.onConnectedUrlTestAll = [] { return QHash<QString, int>{}; };
  http.handler = [](HttpRequestSpec, CancelToken) { return answer(HttpResult{204}); };
  FetchedSubscription expired;
  expired.userInfo = SubscriptionUserInfo{.total = 10, .expire = utc("2025-05-01T00:00:00Z")};
  probe = [this, expired](CancelToken) { return after(scheduler, seconds(2), expired); };
  start(context(ConnectionLayerPhase::on));
  // Four rows settled, the report still pending while the subscription is downloaded.
  ASSERT_EQ(done, 0);
  EXPECT_EQ(codes(reports.last()), (QStringList{"net.ok", "sub.ok", "line.down", "proxy.ok"}));
  EXPECT_TRUE(reports.last()->pending);
  EXPECT_EQ(probedUrls, QStringList{"https://sub.example.test/s1"});
  scheduler.advance(seconds(2));
  ASSERT_EQ(done, 1);
  EXPECT_EQ(codes(reports.last()), (QStringList{"net.ok", "sub.expired", "line.down", "proxy.ok"}));
  const QString entry = conncheckEntries().value(0);
  EXPECT_TRUE(entry.contains(QStringLiteral("connected all: 0 results")));
  EXPECT_TRUE(entry.contains(QStringLiteral("escalation: probing subscription\nsubscription probe: fetched userInfo=yes")));
  // Two requests: the first carries Cache-Control no-cache and a 1024-byte cap, the second is a
  // HEAD.
  EXPECT_EQ(http.requests.size(), 2);
  EXPECT_EQ(http.requests[0].headers.value(QStringLiteral("Cache-Control")), QStringLiteral("no-cache"));
  EXPECT_EQ(http.requests[0].maxBytes, 1024);
  EXPECT_EQ(http.requests[1].method, HttpMethod::head);
  expectEndedCleanly();
}

// The tunnelled GET times out and the HEAD returns 503, logged as overseas=timedOut
// domestic=failed. The local probe's 403 with a false flag makes the proxy row reuse the local
// network row's advice.
TEST_F(ConnectionCheckerTest, ConnectedAccessFailureCarriesTheLocalAdvice) {
  platform.caps.physicalProbe = PhysicalProbeSupport::always;
  platform.onPhysicalProbe = [](const PhysicalProbeRequest&, const CancelToken&) {
    PhysicalProbeResult r;
    r.dns = ProbeStep::ok;
    r.http = CaptiveHttpReply{403, std::nullopt, false};
    r.tcp = ProbeStep::ok;
    return std::optional<PhysicalProbeResult>(r);
  };
  http.handler = [](HttpRequestSpec request, CancelToken) -> QCoro::Task<HttpResult> {
    if (request.method == HttpMethod::get) throw HttpTransportException(HttpFailureKind::timedOut, QStringLiteral("slow"));
    co_return HttpResult{503};
  };
  start(context(ConnectionLayerPhase::on));
  scheduler.advance(seconds(5));
  ASSERT_EQ(done, 1);
  EXPECT_EQ(reports.last()->proxy.code, QStringLiteral("proxy.down"));
  EXPECT_EQ(reports.last()->proxy.advice, reports.last()->localNetwork.advice);
  EXPECT_TRUE(conncheckEntries().value(0).contains(QStringLiteral("access overseas=timedOut domestic=failed")));
  expectEndedCleanly();
}

// The preflight never answers, so the proxy row stays running until its 6000 ms deadline: at 5999
// ms nothing has ended, and one more millisecond settles it. Because the snapshot holds a
// coreCrashed failure, the phase is failed and the row shows pre.lastFailure with failureText as
// its advice.
TEST_F(ConnectionCheckerTest, APreflightThatNeverAnswersGivesTheNeutralRowAfterSixSeconds) {
  held.insert(QStringLiteral("preflight"));
  auto ctx = context(ConnectionLayerPhase::off);
  ctx.snapshot.failure = MovaroFailure(FailureCode::coreCrashed);
  ctx.failureText = q("内核崩溃了");
  start(ctx);
  scheduler.advance(milliseconds(5999));
  EXPECT_EQ(done, 0);
  EXPECT_EQ(reports.last()->proxy.state, CheckRowState::running);
  scheduler.advance(milliseconds(1));
  ASSERT_EQ(done, 1);
  EXPECT_EQ(reports.last()->phase, CheckPhase::failed);
  EXPECT_EQ(reports.last()->proxy.code, QStringLiteral("pre.lastFailure"));
  EXPECT_EQ(reports.last()->proxy.advice, q("内核崩溃了"));
  expectEndedCleanly();
}

// Every source is held, so only the 45 s global limit ends the run: at 44999 ms nothing has ended,
// and at 45000 ms two reports arrive.
TEST_F(ConnectionCheckerTest, NothingAnsweringEndsAtTheGlobalLimit) {
  held = {QStringLiteral("currentNetwork"), QStringLiteral("physicalProbe"), QStringLiteral("preflight")};
  latency.handler = [](QStringList, CancelToken cancel) { return untilCancelled<QHash<QString, int>>(cancel); };
  // The calibration waits on never, so it does not finish before the global limit.
  calibrator.handler = [this] { return [](SharedFuture<void> f) -> QCoro::Task<std::optional<std::int64_t>> {
    co_await f;
    co_return std::nullopt;
  }(never.future()); };
  auto ctx = context(ConnectionLayerPhase::off);
  ctx.subscriptionFacts.lastRefreshedAt.reset();  // worth a download
  // Not even the cancellation at the subscription deadline is answered.
  probe = [this](CancelToken) {
    return [](SharedFuture<void> f) -> QCoro::Task<FetchedSubscription> {
      co_await f;
      co_return FetchedSubscription{};
    }(never.future());
  };
  start(ctx);
  scheduler.advance(milliseconds(44'999));
  EXPECT_EQ(done, 0);
  const qsizetype before = reports.size();
  scheduler.advance(milliseconds(1));
  ASSERT_EQ(done, 1);
  const CheckReportPtr last = reports.last();
  EXPECT_EQ(reports.size() - before, 2) << "the subscriptions row, then the final report";
  // The subscriptions row keeps what the facts said at the start.
  EXPECT_EQ(codes(last), (QStringList{"net.inferred", "sub.ok", "line.down", "pre.ready"}));
  // The detail is still the one computed from the starting 100 GiB facts, since the download never
  // answered.
  EXPECT_EQ(last->subscriptions.detail, q("剩余 100 GB"));
  for (const CheckRow& row : last->rows()) EXPECT_NE(row.state, CheckRowState::running);
  const QString entry = conncheckEntries().value(0);
  EXPECT_TRUE(entry.contains(QStringLiteral("local network: budget reached, inferring from system state")));
  EXPECT_TRUE(entry.contains(QStringLiteral("clock: calibration did not finish (")));
  EXPECT_TRUE(entry.contains(QStringLiteral("line: budget reached")));
  EXPECT_TRUE(entry.contains(QStringLiteral("global limit reached\nsubscriptions=sub.ok (global limit)")));
  EXPECT_TRUE(entry.endsWith(QStringLiteral("summary rows=net.inferred,sub.ok,line.down,pre.ready")));
  expectEndedCleanly();
}

// Only the physical probe, latency, calibration, connected URL test and HTTP are held. At the 45 s
// limit the still-open proxy row becomes check.timeout, and the held connected URL test is
// cancelled once.
TEST_F(ConnectionCheckerTest, TheGlobalLimitSettlesWhatIsStillOpen) {
  held = {QStringLiteral("physicalProbe")};
  // The local slot keeps its 9 s budget, so hold the other slots behind it forever instead.
  latency.handler = [](QStringList, CancelToken cancel) { return untilCancelled<QHash<QString, int>>(cancel); };
  calibrator.handler = [this] {
    return [](SharedFuture<void> f) -> QCoro::Task<std::optional<std::int64_t>> {
      co_await f;
      co_return std::nullopt;
    }(never.future());
  };
  held.insert(QStringLiteral("connectedUrlTestAll"));
  auto ctx = context(ConnectionLayerPhase::on);
  // HTTP ends only on cancellation, so the proxy slot stays open until the global limit cancels
  // it.
  http.handler = [](HttpRequestSpec, CancelToken cancel) { return untilCancelled<HttpResult>(cancel); };
  start(ctx);
  scheduler.advance(seconds(45));
  ASSERT_EQ(done, 1);
  EXPECT_EQ(codes(reports.last()), (QStringList{"net.inferred", "sub.ok", "line.down", "check.timeout"}));
  EXPECT_EQ(reports.last()->proxy.detail, q("超时"));
  EXPECT_TRUE(conncheckEntries().value(0).contains(QStringLiteral("proxy=check.timeout (global limit)")));
  EXPECT_EQ(platform.callCount(QStringLiteral("cancelConnectedUrlTest")), 1);
  expectEndedCleanly();
}

// Cancelling the caller's token ends the run at once. The running proxy row returns to waiting
// with an empty detail, the settled network row keeps net.ok, and 60 further seconds add no report
// and no second log entry.
TEST_F(ConnectionCheckerTest, ANewCheckCancelsTheOldOne) {
  held.insert(QStringLiteral("preflight"));
  CancelToken first;
  start(context(ConnectionLayerPhase::off), first);
  EXPECT_EQ(reports.last()->proxy.state, CheckRowState::running);
  first.cancel();
  ASSERT_EQ(done, 1);
  EXPECT_FALSE(reports.last()->pending);
  EXPECT_EQ(reports.last()->proxy.state, CheckRowState::waiting);
  EXPECT_EQ(reports.last()->proxy.detail, QString());
  EXPECT_EQ(reports.last()->localNetwork.code, QStringLiteral("net.ok"));
  const QString entry = conncheckEntries().value(0);
  EXPECT_TRUE(entry.endsWith(QStringLiteral("\ncancelled")));
  const qsizetype count = reports.size();
  scheduler.advance(seconds(60));
  EXPECT_EQ(reports.size(), count);
  EXPECT_EQ(conncheckEntries().size(), 1);
  expectEndedCleanly();
}

// The token is cancelled before anyone listens, so listen alone delivers the single final report
// with every row waiting. No platform call was made.
TEST_F(ConnectionCheckerTest, ACheckCancelledBeforeAnyoneListenedEndsOnListen) {
  CancelToken token;
  stream.emplace(checker.run(context(ConnectionLayerPhase::off), token));
  runHandle = stream->runHandle();
  token.cancel();
  subscription = stream->listen({[this](const CheckReportPtr& r) { reports.append(r); }, [this] { ++done; }});
  ASSERT_EQ(reports.size(), 1);
  EXPECT_FALSE(reports[0]->pending);
  for (const CheckRow& row : reports[0]->rows()) EXPECT_EQ(row.state, CheckRowState::waiting);
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(conncheckEntries().value(0).endsWith(QStringLiteral("\ncancelled")));
  EXPECT_EQ(platform.calls.size(), 0);
  expectEndedCleanly();
}

// Cancelling the subscription abandons the run. The connected URL test is cancelled once, but done
// never fires and no log entry is written; the run is freed only when the stream is dropped.
TEST_F(ConnectionCheckerTest, AnAbandonedCheckStopsSilentlyAndCancelsTheConnectedTest) {
  held.insert(QStringLiteral("connectedUrlTestAll"));
  start(context(ConnectionLayerPhase::on));
  EXPECT_EQ(platform.callCount(QStringLiteral("connectedUrlTestAll")), 1);
  const qsizetype count = reports.size();
  subscription.cancel();
  EXPECT_EQ(platform.callCount(QStringLiteral("cancelConnectedUrlTest")), 1);
  scheduler.advance(seconds(60));
  EXPECT_EQ(reports.size(), count);
  EXPECT_EQ(done, 0);
  EXPECT_TRUE(conncheckEntries().isEmpty());
  EXPECT_EQ(scheduler.pendingTimerCount(), 0);
  stream.reset();
  EXPECT_TRUE(runHandle.expired());
}

// The subscription slot's deadline is 16 s. Until then the row already shows the facts as passed;
// at 16000 ms the cancelled download turns it into sub.fetchFailed and logs timedOut.
TEST_F(ConnectionCheckerTest, TheSubscriptionDeadlineCancelsASlowDownload) {
  auto ctx = context(ConnectionLayerPhase::off);
  ctx.subscriptionFacts.lastRefreshedAt.reset();  // never refreshed: worth a download
  probe = [](CancelToken cancel) { return untilCancelled<FetchedSubscription>(cancel); };
  start(ctx);
  scheduler.advance(milliseconds(15'999));
  EXPECT_EQ(reports.last()->subscriptions.state, CheckRowState::passed) << "the facts are shown at once";
  EXPECT_EQ(done, 0);
  scheduler.advance(milliseconds(1));
  ASSERT_EQ(done, 1);
  EXPECT_EQ(reports.last()->subscriptions.code, QStringLiteral("sub.fetchFailed"));
  EXPECT_TRUE(conncheckEntries().value(0).contains(QStringLiteral("subscription probe: failed timedOut")));
  expectEndedCleanly();
}

TEST_F(ConnectionCheckerTest, ARefreshInFlightIsAwaitedBeforeTheRowSettles) {
  auto ctx = context(ConnectionLayerPhase::off);
  ctx.subscriptionFacts.refreshing = true;
  ctx.subscriptionFacts.userInfo = SubscriptionUserInfo{.download = 10, .total = 10};
  int polls = 0;
  // polls is captured by reference; this is sound because the run ends before the test returns.
  reloadFacts = [this, &polls] {
    CheckSubscriptionFacts facts = subscriptionFacts();
    facts.refreshing = ++polls < 4;
    return facts;
  };
  start(ctx);
  EXPECT_EQ(reports.last()->subscriptions.code, QStringLiteral("sub.exhausted"));
  scheduler.advance(milliseconds(1999));
  EXPECT_EQ(reports.last()->subscriptions.state, CheckRowState::failed);
  scheduler.advance(milliseconds(1));
  ASSERT_EQ(done, 1);
  EXPECT_EQ(reports.last()->subscriptions.code, QStringLiteral("sub.ok"));
  EXPECT_EQ(reloads, 4);
  EXPECT_TRUE(conncheckEntries().value(0).contains(
      QStringLiteral("subscription: waited for an in-flight refresh (still loading: false)")));
  expectEndedCleanly();
}

// A second listen on the same stream throws std::logic_error.
TEST_F(ConnectionCheckerTest, AStreamTakesOneListener) {
  start(context(ConnectionLayerPhase::off));
  EXPECT_THROW((void)stream->listen({}), std::logic_error);
}

// The single-line test throws UnsupportedOperationError, so the checker falls back to the
// all-lines test. The detail then shows t1's 120 ms from onConnectedUrlTestAll rather than the
// single test's 80 ms.
TEST_F(ConnectionCheckerTest, ConnectedSingleTestFallsBackWhenUnsupported) {
  platform.caps.supportsConnectedSingleUrlTest = true;
  platform.onConnectedUrlTestOne = [](const QString&) -> std::optional<int> {
    throw UnsupportedOperationError(QStringLiteral("single-line latency unavailable"));
  };
  start(context(ConnectionLayerPhase::on));
  ASSERT_EQ(done, 1);
  EXPECT_EQ(reports.last()->currentNode.code, QStringLiteral("line.ok"));
  EXPECT_EQ(reports.last()->currentNode.detail, QStringLiteral("Tokyo 01 · 120 ms"));
  EXPECT_EQ(platform.callCount(QStringLiteral("connectedUrlTestAll")), 1);
  expectEndedCleanly();
}

}  // namespace
}  // namespace movaro
