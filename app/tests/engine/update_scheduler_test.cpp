/*
 * Tests isAutoUpdateDue and DefaultUpdateScheduler. The Harness supplies the scheduler's ports:
 * the current sources, the ids already refreshing, a refresh coroutine taking ten virtual seconds,
 * and a backfill predicate. It then steps a FakeScheduler clock until no pass runs. The tests
 * cover launch-pass order with one refresh at a time, skipping sources removed or refreshed by the
 * user mid-pass, merging concurrent check requests into one pass, and the desktop period timer.
 */
#include "core/engine/update_scheduler.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/async/fake_scheduler.h"
#include "storage/recording_log.h"
#include "support/run_until_done.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test_support::runUntilDone;
using testing_fakes::RecordingLog;

TEST(IsAutoUpdateDue, FollowsTheFrequencyAndTheClock) {
  const Instant now = Instant::fromMillisSinceEpoch(1'800'000'000'000);
  struct Case {
    bool autoUpdate;
    std::optional<Instant> last;
    bool due;
  };
  // Due when auto-update is on and there is no last refresh or 24 hours have passed; one minute
  // short is not due, a last refresh in the future counts as due, and auto-update off is never
  // due.
  const Case cases[] = {
      {true, std::nullopt, true},
      {false, std::nullopt, false},
      {true, now - (24h - 1min), false},
      {true, now - 24h, true},
      {true, now + 1h, true},  // the clock went back
      {false, now - 48h, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAutoUpdateDue(c.autoUpdate, 24, c.last, now), c.due);
}

SubscriptionSource sourceOf(const QString& id, std::optional<Instant> last, bool autoUpdate = true) {
  SubscriptionSource source;
  source.id = id;
  source.lastRefreshedAt = last;
  source.autoUpdate = autoUpdate;
  // All sources share a six-hour frequency, which the launch and period tests measure against.
  source.frequencyHours = 6;
  return source;
}

// A repository whose refreshes take ten virtual seconds each.
struct Harness {
  FakeScheduler fake;
  RecordingLog log;
  QList<SubscriptionSource> sources;
  QSet<QString> refreshing;
  QSet<QString> backfill;
  QSet<QString> failing;
  QStringList refreshed;
  std::function<void(const QString&)> onRefresh;

  // The id is recorded before waiting, so refreshed lists starts, not completions. Failing ids
  // throw after the wait; others get lastRefreshedAt stamped with the fake now.
  QCoro::Task<> refresh(QString id) {
    refreshed.append(id);
    if (onRefresh) onRefresh(id);
    auto wait = fake.delay(10s);
    co_await std::move(wait);
    if (failing.contains(id)) throw std::runtime_error("HTTP 502");
    for (SubscriptionSource& source : sources) {
      if (source.id == id) source.lastRefreshedAt = fake.now();
    }
  }

  std::unique_ptr<DefaultUpdateScheduler> make(std::optional<Scheduler::Duration> period) {
    UpdateSchedulerPorts ports{
        [this] { return sources; }, [this] { return refreshing; }, [this](QString id) { return refresh(id); },
        [this](const SubscriptionSource& source) { return source.autoUpdate && backfill.contains(source.id); }};
    return std::make_unique<DefaultUpdateScheduler>(period, std::move(ports), log, fake);
  }

  void settle(DefaultUpdateScheduler& scheduler) {
    while (scheduler.passRunning()) fake.advance(1s);
  }
};

TEST(UpdateScheduler, LaunchPassRefreshesDueAndBackfillSourcesInOrderOneAtATime) {
  Harness h;
  // With a six-hour frequency: a (7h ago) is due, b (1h ago) is not, c is due, d is due but
  // already refreshing, e is manual, and f is not due but in the backfill. That leaves a, c and f.
  h.sources = {sourceOf(QStringLiteral("a"), h.fake.now() - 7h), sourceOf(QStringLiteral("b"), h.fake.now() - 1h),
               sourceOf(QStringLiteral("c"), std::nullopt), sourceOf(QStringLiteral("d"), std::nullopt),
               sourceOf(QStringLiteral("e"), std::nullopt, false), sourceOf(QStringLiteral("f"), h.fake.now() - 1h)};
  h.refreshing = {QStringLiteral("d")};
  h.backfill = {QStringLiteral("f"), QStringLiteral("e")};
  h.failing = {QStringLiteral("a")};
  auto scheduler = h.make(std::nullopt);
  scheduler->start();
  EXPECT_EQ(h.refreshed, QStringList{QStringLiteral("a")});  // the next waits for the first
  h.settle(*scheduler);

  EXPECT_EQ(h.refreshed, (QStringList{QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("f")}));
  EXPECT_EQ(h.log.messages(LogLevel::info), QStringList{QStringLiteral("launch: 3 subscription(s) due")});
  // a's failure is logged as a warning and the pass goes on to c and f.
  EXPECT_EQ(h.log.messages(LogLevel::warn), QStringList{QStringLiteral("refresh failed: HTTP 502")});
  EXPECT_EQ(h.fake.pendingTimerCount(), 0);  // no period: nothing more
}

TEST(UpdateScheduler, SourcesRemovedOrRefreshedByTheUserDuringAPassAreSkipped) {
  Harness h;
  h.sources = {sourceOf(QStringLiteral("a"), std::nullopt), sourceOf(QStringLiteral("b"), std::nullopt),
               sourceOf(QStringLiteral("c"), std::nullopt)};
  // While a refreshes, b is removed and c is marked refreshing, so the pass skips both.
  h.onRefresh = [&](const QString& id) {
    if (id != QStringLiteral("a")) return;
    h.sources.removeAt(1);
    h.refreshing.insert(QStringLiteral("c"));
  };
  auto scheduler = h.make(std::nullopt);
  scheduler->start();
  h.settle(*scheduler);
  EXPECT_EQ(h.refreshed, QStringList{QStringLiteral("a")});
}

TEST(UpdateScheduler, RequestsDuringAPassJoinItAndStartIsOnce) {
  Harness h;
  h.sources = {sourceOf(QStringLiteral("a"), std::nullopt), sourceOf(QStringLiteral("b"), std::nullopt)};
  auto scheduler = h.make(std::nullopt);
  scheduler->start();
  // A check during the running pass returns that pass's future; onForeground and a second start
  // add nothing.
  const SharedFuture<void> launch = scheduler->check(QStringLiteral("launch"));
  scheduler->onForeground();
  scheduler->start();
  EXPECT_TRUE(scheduler->check(QStringLiteral("foreground")) == launch);
  runUntilDone(launch.get(), h.fake);
  EXPECT_EQ(h.refreshed, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
  // Only the launch pass ran, so there is a single info line.
  EXPECT_EQ(h.log.messages(LogLevel::info), QStringList{QStringLiteral("launch: 2 subscription(s) due")});

  // Nothing is due any more: a foreground pass ends at once without a line.
  const SharedFuture<void> foreground = scheduler->check(QStringLiteral("foreground"));
  // With nothing due, the returned future is already ready and no pass is left running.
  EXPECT_TRUE(foreground.isReady());
  EXPECT_FALSE(scheduler->passRunning());
  EXPECT_EQ(h.refreshed.size(), 2);
}

TEST(UpdateScheduler, DesktopPeriodRefreshesWhatBecameDue) {
  Harness h;
  // Refreshed just now with a six-hour frequency, so nothing is due at start.
  h.sources = {sourceOf(QStringLiteral("a"), h.fake.now())};
  auto scheduler = h.make(DefaultUpdateScheduler::kDesktopPeriod);
  scheduler->start();
  EXPECT_TRUE(h.refreshed.isEmpty());
  // One second short of six hours, a is still not due.
  h.fake.advance(6h - 1s);
  EXPECT_TRUE(h.refreshed.isEmpty());
  // Within the next 15 minutes a periodic check finds a due and refreshes it.
  h.fake.advance(15min);
  h.settle(*scheduler);
  EXPECT_EQ(h.refreshed, QStringList{QStringLiteral("a")});
  EXPECT_EQ(h.log.messages(LogLevel::info), QStringList{QStringLiteral("periodic: 1 subscription(s) due")});
}

}  // namespace
}  // namespace movaro
