#include "core/runtime/default_clock_calibrator.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <time.h>

#include <atomic>
#include <ctime>

#include "parser/core_cli_platform.h"
#include "core/config/outside_hosts.h"
#include "core/http/io_http_transport.h"
#include "loopback.h"
#include "runtime_harness.h"
#include "test_pki.h"
#include "test_server.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test_support::CoreCliPlatform;
using test_support::pumpUntil;
using test_support::RuntimeHarness;
using test_support::Started;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// The function-local static builds the certificates once and shares them across every test in the
// file.
const http_test::TestPki& pki() {
  static const http_test::TestPki instance;
  return instance;
}

// The engine through CoreCli on the test's scheduler; counts the probes that have finished, so a
// test can wait for a hung engine to be killed.
class EnginePlatform : public CoreCliPlatform {
 public:
  EnginePlatform(Scheduler& scheduler, std::map<QString, QString> env = {})
      : CoreCliPlatform(scheduler, test_support::standinEngineSettings(std::move(env))) {
    caps.kind = PlatformKind::macos;
    caps.supportsNtpProbe = true;
  }
  // The finished count rises only after the base probe returns, so it stays behind started() while
  // the engine hangs.
  QCoro::Task<QString> ntpProbe(QString servers, std::chrono::microseconds timeout) override {
    const QString answer = co_await CoreCliPlatform::ntpProbe(std::move(servers), timeout);
    ++finished;
    co_return answer;
  }
  // This counts calls recorded by the base platform, including probes still running.
  int started() const { return callCount(QStringLiteral("ntpProbe")); }
  int finished = 0;
};

// An HTTPS server on loopback whose "date" header is the fake scheduler's wall clock (as the test
// last told it) plus an offset; with `withDate` false it sends none.
class DateServer {
 public:
  // wallMs is shared through an atomic between the test, which writes it in syncWall, and the
  // server's reply handler, which reads it. A positive offset makes the server's clock run ahead.
  DateServer(const http_test::ServerIdentity& identity, std::shared_ptr<std::atomic<std::int64_t>> wallMs,
             std::int64_t offsetMs, bool withDate = true)
      : server_(identity) {
    server_.on("/", [wallMs, offsetMs, withDate](const http_test::SeenRequest&) {
      http_test::Reply reply;
      // With withDate false the reply has no Date header, so it yields no sample.
      if (withDate) reply.headers.emplace_back("Date", httpDate(wallMs->load() + offsetMs));
      return reply;
    });
  }
  QUrl url() const { return QUrl(server_.url(QStringLiteral("/"))); }
  const http_test::TestServer& server() const { return server_; }

 private:
  static std::string httpDate(std::int64_t ms) {
    // Milliseconds are truncated to whole seconds, since an HTTP date has no finer field.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    // HTTP dates are English whatever the process's locale.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    char buffer[64];
    strftime_l(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &parts, c);
    return buffer;
  }
  http_test::TestServer server_;
};

// The transport bypasses proxies and trusts the test CA. syncWall starts the shared wall value at
// the fake scheduler's current time.
class ClockCalibratorTest : public ::testing::Test {
 protected:
  ClockCalibratorTest() {
    IoHttpTransport::Options options;
    options.proxyFinder = [](const QUrl&) { return QStringLiteral("DIRECT"); };
    options.caFile = pki().caFile();
    h.http = std::make_unique<IoHttpTransport>(h.fake, options);
    syncWall();
  }
  // The calibrator is destroyed first because it holds references to harness members.
  ~ClockCalibratorTest() override { calibrator.reset(); }

  // Each call replaces any previous calibrator. Sources pairs the NTP server list with the HTTP
  // Date URLs.
  DefaultClockCalibrator& build(TunnelPlatform& platform, QString servers, QList<QUrl> httpDates = {}) {
    calibrator = std::make_unique<DefaultClockCalibrator>(
        *h.http, h.log, h.clock, platform, *h.store, h.fake,
        DefaultClockCalibrator::Sources{std::move(servers), std::move(httpDates)});
    return *calibrator;
  }
  // Waits for the calibration on real events only: virtual time stands still.
  std::optional<std::int64_t> settle(Started<std::optional<std::int64_t>>& running) {
    pumpUntil(h.fake, [&] { return running.done(); });
    return running.take();
  }
  // The engine is running once CoreCli armed its own time-out beside the calibrator's.
  void waitForEngineRunning() {
    // Two pending timers mean the calibrator's time-out and CoreCli's own time-out are both armed.
    pumpUntil([&] { return h.fake.pendingTimerCount() >= 2; });
  }
  // Must be called after advancing virtual time, or the Date headers keep reporting the old wall
  // time.
  void syncWall() { wallMs->store(h.fake.now().toMillisSinceEpoch()); }
  QString ntpServer(const standin::testing::SntpResponder& responder) const {
    return text("127.0.0.1:") + QString::number(responder.port());
  }

  RuntimeHarness h;
  std::shared_ptr<std::atomic<std::int64_t>> wallMs = std::make_shared<std::atomic<std::int64_t>>(0);
  std::unique_ptr<DefaultClockCalibrator> calibrator;
};

TEST_F(ClockCalibratorTest, MeasuresThroughTheEnginesNtpProbeAndStoresTheOffset) {
  // The responder is given 1500, and the offset expected below is near 1500 ms.
  standin::testing::SntpResponder responder(1500);
  EnginePlatform platform(h.fake);
  auto& clock = build(platform, ntpServer(responder));
  EXPECT_EQ(clock.lastSummary(), text("not measured in this process"));

  // Two callers while one measurement runs share it.
  Started<std::optional<std::int64_t>> first(clock.ensureCalibrated());
  // The second call joins the running measurement, so the engine starts only once.
  Started<std::optional<std::int64_t>> second(clock.ensureCalibrated());
  const auto offset = settle(first);
  ASSERT_TRUE(offset);
  // The 100 ms tolerance allows for the real round trip to the responder.
  EXPECT_NEAR(static_cast<double>(*offset), 1500.0, 100.0);
  ASSERT_TRUE(second.done());
  EXPECT_EQ(second.take(), offset);
  EXPECT_EQ(platform.started(), 1);

  // Stored before the call completed, and handed to the platform.
  EXPECT_EQ(clock.offsetMs(), offset);
  // The fake clock does not move while real events are pumped, so the stored measurement time
  // equals now.
  EXPECT_EQ(h.store->getInt(text("movaro.clock.measuredAtWallMs")), h.fake.now().toMillisSinceEpoch());
  EXPECT_EQ(platform.clockOffsetMs, offset);
  EXPECT_EQ(clock.lastReading(), (ClockReading{*offset, ClockSource::ntp, false}));
  const QString summary = text("ntp ok offset=") + QString::number(*offset) + text("ms");
  EXPECT_EQ(clock.lastSummary(), summary);
  EXPECT_TRUE(h.logged(summary, text("clock")));

  // Reused for 1800 s without starting the engine.
  h.store->setInt(text("movaro.clock.offsetMs"), 42);
  h.fake.advance(1799s);
  Started<std::optional<std::int64_t>> reused(clock.ensureCalibrated());
  ASSERT_TRUE(reused.done());
  EXPECT_EQ(reused.take(), 42);
  EXPECT_EQ(platform.started(), 1);

  h.fake.advance(1s);
  Started<std::optional<std::int64_t>> again(clock.ensureCalibrated());
  EXPECT_NEAR(static_cast<double>(settle(again).value_or(0)), 1500.0, 100.0);
  EXPECT_EQ(platform.started(), 2);
}

TEST_F(ClockCalibratorTest, AWallClockJumpOfMoreThanFiveSecondsMeasuresAgain) {
  standin::testing::SntpResponder responder(-800);
  EnginePlatform platform(h.fake);
  auto& clock = build(platform, ntpServer(responder));
  Started<std::optional<std::int64_t>> first(clock.ensureCalibrated());
  ASSERT_TRUE(settle(first));

  // Exactly 5 s is still the same clock.
  h.fake.jumpWallClock(5s);
  EXPECT_TRUE(clock.lastReading());
  Started<std::optional<std::int64_t>> reused(clock.ensureCalibrated());
  EXPECT_TRUE(reused.done());
  EXPECT_EQ(platform.started(), 1);

  h.fake.jumpWallClock(1s);
  EXPECT_FALSE(clock.lastReading());
  Started<std::optional<std::int64_t>> measured(clock.ensureCalibrated());
  EXPECT_NEAR(static_cast<double>(settle(measured).value_or(0)), -800.0, 100.0);
  EXPECT_EQ(platform.started(), 2);
  EXPECT_TRUE(h.logged(text("wall clock moved by 6s since last calibration; re-measuring"), text("clock")));
  EXPECT_TRUE(clock.lastReading());

  // Backwards counts the same way, with its sign.
  h.fake.jumpWallClock(-7s);
  Started<std::optional<std::int64_t>> back(clock.ensureCalibrated());
  settle(back);
  EXPECT_EQ(platform.started(), 3);
  EXPECT_TRUE(h.logged(text("wall clock moved by -7s since last calibration; re-measuring"), text("clock")));
}

TEST_F(ClockCalibratorTest, HttpDatesTakeOverWhenTheEngineHangs) {
  // The engine hangs, so no NTP answer comes. No Date request goes out until 5 s have passed.
  EnginePlatform platform(h.fake, {{text("MOVARO_CORE_TEST_HANG"), text("1")}});
  DateServer a(pki().trusted(), wallMs, 2000), b(pki().trusted(), wallMs, 2000), c(pki().trusted(), wallMs, 3000);
  auto& clock = build(platform, text("127.0.0.1:9"), {a.url(), b.url(), c.url()});
  Started<std::optional<std::int64_t>> running(clock.ensureCalibrated());
  waitForEngineRunning();
  h.fake.advance(4999ms);
  EXPECT_FALSE(running.done());
  EXPECT_TRUE(a.server().requests().empty());

  h.fake.advance(1ms);
  // The Date headers must reflect the wall time after the 5 s advance. Samples of 2000, 2000 and
  // 3000 agree on 2000.
  syncWall();
  EXPECT_EQ(settle(running), 2000);
  EXPECT_EQ(clock.lastSummary(), text("http-date ok offset=2000ms (3/3 samples [2000, 2000, 3000])"));
  EXPECT_EQ(clock.lastReading(), (ClockReading{2000, ClockSource::httpDate, false}));
  EXPECT_EQ(clock.offsetMs(), 2000);
  // Each source gets one HEAD request asking caches not to answer for it.
  ASSERT_EQ(a.server().requests().size(), 1u);
  EXPECT_EQ(a.server().requests().front().method, "HEAD");
  EXPECT_EQ(a.server().requests().front().header("Cache-Control"), "no-cache");

  // The engine's own time-out ends the hung run.
  h.fake.advance(2s);
  pumpUntil([&] { return platform.finished == 1; });
}

TEST_F(ClockCalibratorTest, SummaryLinesWhenNothingAgrees) {
  // The engine exits with an error, so NTP has no answer. The dated server gives one sample, the
  // undated and refused ones none. One sample cannot agree, so the stored 777 is returned, and
  // neither the store nor the platform gets a new offset.
  EnginePlatform failing(h.fake, {{text("MOVARO_CORE_TEST_EXIT"), text("1")}});
  DateServer dated(pki().trusted(), wallMs, 2000), undated(pki().trusted(), wallMs, 0, false);
  const QUrl refused(text("https://127.0.0.1:") + QString::number(http_test::closedPort()) + text("/"));
  h.store->setInt(text("movaro.clock.offsetMs"), 777);

  auto& clock = build(failing, text("127.0.0.1:9"), {dated.url(), undated.url(), refused});
  Started<std::optional<std::int64_t>> running(clock.ensureCalibrated());
  EXPECT_EQ(settle(running), 777);
  EXPECT_EQ(clock.lastSummary(), text("failed: ntp=no answer, http-date=1/3 samples [2000]"));
  EXPECT_TRUE(h.logged(clock.lastSummary(), text("clock")));
  EXPECT_EQ(clock.offsetMs(), 777);
  EXPECT_FALSE(clock.lastReading());
  EXPECT_FALSE(failing.clockOffsetMs);

  // The fake platform's probe is reported as unavailable and is never called. Three refused
  // sources give zero samples.
  test_support::FakeTunnelPlatform noProbe;
  auto& withoutNtp = build(noProbe, text("127.0.0.1:9"), {refused, refused, refused});
  Started<std::optional<std::int64_t>> unavailable(withoutNtp.ensureCalibrated());
  EXPECT_EQ(settle(unavailable), 777);
  EXPECT_EQ(withoutNtp.lastSummary(), text("failed: ntp=unavailable, http-date=0/3 samples []"));
  EXPECT_EQ(noProbe.callCount(text("ntpProbe")), 0);
}

TEST_F(ClockCalibratorTest, ACertificateDateFailureIsRemembered) {
  EnginePlatform failing(h.fake, {{text("MOVARO_CORE_TEST_EXIT"), text("1")}});
  // The server with the expired certificate gives no sample. Its failure is named in the summary
  // and sets the reading's third field.
  DateServer a(pki().trusted(), wallMs, 4000), expired(pki().expired(), wallMs, 4000), b(pki().trusted(), wallMs, 4000);
  auto& clock = build(failing, text("127.0.0.1:9"), {a.url(), expired.url(), b.url()});
  Started<std::optional<std::int64_t>> running(clock.ensureCalibrated());
  EXPECT_EQ(settle(running), 4000);
  EXPECT_EQ(clock.httpDateSummary(), text("2/3 samples [4000, 4000] (certificate date error seen)"));
  EXPECT_EQ(clock.lastSummary(),
            text("http-date ok offset=4000ms (2/3 samples [4000, 4000] (certificate date error seen))"));
  EXPECT_EQ(clock.lastReading(), (ClockReading{4000, ClockSource::httpDate, true}));
}

// The calibrator is destroyed while its probe hangs. After the engine's time-out the caller still
// gets an answer, an empty one, and nothing is written to the store.
TEST_F(ClockCalibratorTest, AMeasurementInFlightOutlivesTheCalibratorHarmlessly) {
  EnginePlatform platform(h.fake, {{text("MOVARO_CORE_TEST_HANG"), text("1")}});
  auto& clock = build(platform, text("127.0.0.1:9"));
  Started<std::optional<std::int64_t>> running(clock.ensureCalibrated());
  waitForEngineRunning();
  calibrator.reset();
  h.fake.advance(10s);
  pumpUntil([&] { return platform.finished == 1 && running.done(); });
  EXPECT_FALSE(running.take());
  EXPECT_FALSE(h.store->getInt(text("movaro.clock.offsetMs")));
}

// The sandbox's stand-ins reach the calibrator through the outside hosts: its NTP servers always,
// its HTTP Date sources when it names any.
TEST(ClockCalibratorSources, TakeTheOutsideHostsOwnSourcesElseTheDefaults) {
  // Sources::of always takes the NTP servers from the hosts' constants. It takes httpDateSources
  // when that list is non-empty, and the default list otherwise.
  OutsideHosts hosts;
  hosts.constants.ntpServers = text("127.0.0.1:47123");
  const auto standard = DefaultClockCalibrator::Sources::of(hosts);
  EXPECT_EQ(standard.ntpServers, text("127.0.0.1:47123"));
  EXPECT_EQ(standard.httpDates, DefaultClockCalibrator::defaultHttpDateSources());
  hosts.httpDateSources = {QUrl(text("https://127.0.0.1:47443/"))};
  EXPECT_EQ(DefaultClockCalibrator::Sources::of(hosts).httpDates, hosts.httpDateSources);
}

}  // namespace
}  // namespace movaro
