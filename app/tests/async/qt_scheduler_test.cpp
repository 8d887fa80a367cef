/*
 * Checks that QtScheduler ties the Scheduler interface to real Qt timers and clocks. Coroutine
 * delays resume by deadline, not by the order they were awaited. A cancelled single-shot timer
 * stays silent, a periodic timer repeats until it is cancelled, and a zero period is refused. The
 * wall clock, monotonic clock and time zone match Qt's own. Each test runs the event loop through
 * runUntilDone.
 */
#include "core/async/qt_scheduler.h"

#include <QDateTime>
#include <QStringList>
#include <QTimeZone>
#include <gtest/gtest.h>

#include "core/async/cancel_token.h"
#include "support/run_until_done.h"

using namespace std::chrono_literals;

namespace movaro {
namespace {

using test_support::runUntilDone;

// Real timers: these check the binding works, not how precisely; no assertion depends on speed.

TEST(QtScheduler, DelaysResumeInOrder) {
  QtScheduler scheduler;
  QStringList log;
  auto sleeper = [](Scheduler& s, Scheduler::Duration d, QStringList& log, QString name) -> QCoro::Task<> {
    co_await s.delay(d);
    log << name;
  };
  auto all = [&]() -> QCoro::Task<> {
    // Both sleepers start before either is awaited, so the 1ms one logs first even though the 40ms
    // one is awaited first.
    auto slow = sleeper(scheduler, 40ms, log, "slow");
    auto fast = sleeper(scheduler, 1ms, log, "fast");
    co_await std::move(slow);
    co_await std::move(fast);
  };
  const std::int64_t before = scheduler.monotonicMicros();
  runUntilDone(all());
  EXPECT_EQ(log, (QStringList{"fast", "slow"}));
  // The whole run still takes at least the longer delay: 40ms is 40000 microseconds.
  EXPECT_GE(scheduler.monotonicMicros() - before, 40000);
}

TEST(QtScheduler, CancelledTimerDoesNotFireAndPeriodicRepeats) {
  QtScheduler scheduler;
  int cancelledFired = 0;
  int ticks = 0;
  Timer cancelled = scheduler.singleShot(1ms, [&] { ++cancelledFired; });
  cancelled.cancel();
  CancelToken enoughTicks;
  Timer periodic = scheduler.periodic(2ms, [&] {
    if (++ticks == 3) enoughTicks.cancel();
  });
  // Runs the event loop until the third tick cancels the token, so ticks stops at exactly 3.
  runUntilDone(enoughTicks.whenCancelled());
  periodic.cancel();
  // A later timer has fired after the cancelled one was due.
  runUntilDone(scheduler.delay(5ms));
  EXPECT_EQ(cancelledFired, 0);
  EXPECT_EQ(ticks, 3);
  // A zero period is refused at once with std::invalid_argument rather than making a timer.
  EXPECT_THROW((void)scheduler.periodic(0ms, [] {}), std::invalid_argument);
}

TEST(QtScheduler, ClocksAndCalendarFollowTheSystem) {
  QtScheduler scheduler;
  const auto qtNow = QDateTime::currentDateTimeUtc().toMSecsSinceEpoch();
  // The wall clock only has to land within a minute of Qt's UTC time.
  EXPECT_LT(std::abs(scheduler.now().toMillisSinceEpoch() - qtNow), 60000);
  const auto first = scheduler.monotonicMicros();
  EXPECT_LE(first, scheduler.monotonicMicros());
  EXPECT_EQ(scheduler.localTimeZone(), QTimeZone::systemTimeZone());
}

}  // namespace
}  // namespace movaro
