/*
 * Tests FakeScheduler, a Scheduler moved by hand. advance moves a virtual monotonic clock and
 * fires due single-shot timers, periodic timers and coroutine delays in order of due time, then
 * creation, with the clock set to each due time as that timer fires. The wall clock starts at a
 * given Instant and moves with advance, but it can also be jumped or set on its own without firing
 * anything. A local time zone drives the calendar helpers. A Timer stops when cancelled or
 * dropped, and a delay given a CancelToken resumes with false if it is cancelled first.
 */
#include "core/async/fake_scheduler.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <gtest/gtest.h>

#include "core/async/cancel_token.h"
#include "core/async/detach.h"

using namespace std::chrono_literals;

namespace movaro {
namespace {

QCoro::Task<> sleeper(Scheduler& scheduler, Scheduler::Duration delay, QStringList& log, QString name) {
  co_await scheduler.delay(delay);
  log << name;
}

QCoro::Task<> steps(Scheduler& scheduler, QStringList& log) {
  log << "start";
  co_await scheduler.delay(2s);
  log << "after 2s";
  co_await scheduler.delay(0s);
  log << "after 0s";
  co_await scheduler.delay(3s);
  log << "after 5s";
}

TEST(FakeScheduler, DelaysCompleteInOrderOfDueTimeThenCreation) {
  FakeScheduler fake;
  QStringList log;
  detach(sleeper(fake, 3s, log, "c"));
  detach(sleeper(fake, 1s, log, "a"));
  detach(sleeper(fake, 2s, log, "b1"));
  detach(sleeper(fake, 2s, log, "b2"));

  // At 1999ms only the 1s sleeper is due; one more millisecond makes both 2s sleepers due, and
  // they wake in creation order.
  fake.advance(1999ms);
  EXPECT_EQ(log, (QStringList{"a"}));
  fake.advance(1ms);
  EXPECT_EQ(log, (QStringList{"a", "b1", "b2"}));
  fake.advance(10s);
  EXPECT_EQ(log, (QStringList{"a", "b1", "b2", "c"}));
  EXPECT_EQ(fake.pendingTimerCount(), 0);
}

TEST(FakeScheduler, TimersCreatedDuringAdvanceFireInsideTheWindow) {
  FakeScheduler fake;
  QStringList log;
  detach(steps(fake, log));
  // Each delay is scheduled from the time the previous one fired, so 2s, 0s and 3s land at 2s, 2s
  // and 5s, all within this single advance, which ends with the clock at exactly 5000000 µs.
  fake.advance(5s);
  EXPECT_EQ(log, (QStringList{"start", "after 2s", "after 0s", "after 5s"}));
  EXPECT_EQ(fake.monotonicMicros(), 5000000);
}

TEST(FakeScheduler, CallbacksSeeTheirOwnDueTime) {
  FakeScheduler fake;
  std::vector<std::int64_t> seen;
  Timer a = fake.singleShot(1500ms, [&] { seen.push_back(fake.monotonicMicros()); });
  Timer b = fake.singleShot(250ms, [&] { seen.push_back(fake.monotonicMicros()); });
  fake.advance(1h);
  // The 250ms timer fires first although it was created second, and each callback sees the clock
  // at its own due time; the clock then ends at the full hour.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{250000, 1500000}));
  EXPECT_EQ(fake.monotonicMicros(), 3600000000LL);
}

TEST(FakeScheduler, PeriodicTimerTicksUntilCancelled) {
  FakeScheduler fake;
  int ticks = 0;
  Timer timer = fake.periodic(10s, [&] { ++ticks; });
  fake.advance(35s);
  // Ticks fall at 10s, 20s and 30s; the next one, at 40s, lies beyond 35s.
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(timer.isActive());
  timer.cancel();
  fake.advance(1h);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer.isActive());
  EXPECT_EQ(fake.pendingTimerCount(), 0);
  // A zero period is refused with invalid_argument.
  EXPECT_THROW((void)fake.periodic(0s, [] {}), std::invalid_argument);
}

TEST(FakeScheduler, PeriodicTimerCanStopItself) {
  FakeScheduler fake;
  int ticks = 0;
  Timer timer;
  timer = fake.periodic(1s, [&] {
    // Cancelling from inside its own tick stops the timer after the fourth of 60 possible ticks.
    if (++ticks == 4) timer.cancel();
  });
  fake.advance(1min);
  EXPECT_EQ(ticks, 4);
}

TEST(FakeScheduler, CancelledOrDroppedOneShotNeverFires) {
  FakeScheduler fake;
  int fired = 0;
  Timer kept = fake.singleShot(1s, [&] { ++fired; });
  { Timer dropped = fake.singleShot(1s, [&] { fired += 100; }); }
  Timer cancelled = fake.singleShot(1s, [&] { fired += 10; });
  cancelled.cancel();
  EXPECT_TRUE(kept.isActive());
  fake.advance(2s);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(kept.isActive());
}

TEST(FakeScheduler, AdvancingAnHourWithPeriodicTimersIsCheap) {
  FakeScheduler fake;
  int fast = 0, slow = 0, sleeps = 0;
  Timer a = fake.periodic(100ms, [&] { ++fast; });
  Timer b = fake.periodic(15min, [&] { ++slow; });
  CancelToken stop;
  auto loop = [](Scheduler& s, CancelToken stop, int& count) -> QCoro::Task<> {
    while (co_await s.delay(1s, stop)) ++count;
  };
  detach(loop(fake, stop, sleeps));
  fake.advance(1h);
  // After the advance, cancelling makes the loop's pending delay return false, which ends the
  // loop.
  stop.cancel();
  // In one hour: 3600s / 100ms = 36000 fast ticks, 60min / 15min = 4 slow ticks, and 3600
  // one-second delays, each scheduled after the previous one resumed.
  EXPECT_EQ(fast, 36000);
  EXPECT_EQ(slow, 4);
  EXPECT_EQ(sleeps, 3600);
}

TEST(FakeScheduler, WallClockMovesApartFromMonotonic) {
  const Instant start = Instant::fromMillisSinceEpoch(1735689600000);
  FakeScheduler fake(start);
  fake.advance(90s);
  EXPECT_EQ(fake.now(), start + 90s);

  // Moving the wall clock back an hour leaves monotonic time at 90s.
  fake.jumpWallClock(-1h);
  EXPECT_EQ(fake.now(), start + 90s - 1h);
  EXPECT_EQ(fake.monotonicMicros(), 90000000);

  int fired = 0;
  Timer timer = fake.singleShot(10s, [&] { ++fired; });
  // Setting the wall clock to the epoch fires nothing; the 10s timer follows monotonic time, and
  // the wall clock moves with it from 0 to 10000 ms.
  fake.setWallClock(Instant::fromMillisSinceEpoch(0));
  EXPECT_EQ(fired, 0);  // a wall clock change fires nothing
  fake.advance(10s);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(fake.now(), Instant::fromMillisSinceEpoch(10000));
}

TEST(FakeScheduler, LocalCalendar) {
  FakeScheduler fake(Instant::fromMillisSinceEpoch(1735689600000));
  // With no zone set the offset is 0; Shanghai gives +8h, so midnight UTC reads 08:00 local.
  EXPECT_EQ(fake.localOffsetSeconds(fake.now()), 0);
  fake.setLocalTimeZone(QTimeZone("Asia/Shanghai"));
  EXPECT_EQ(fake.localOffsetSeconds(fake.now()), 8 * 3600);
  EXPECT_EQ(fake.toLocalDateTime(fake.now()).time(), QTime(8, 0));

  fake.setLocalTimeZone(QTimeZone("Europe/Berlin"));
  // Berlin's offset is taken at the given instant: +1h in January, +2h in July.
  EXPECT_EQ(fake.localOffsetSeconds(Instant::fromMillisSinceEpoch(1735689600000)), 3600);
  EXPECT_EQ(fake.localOffsetSeconds(Instant::fromMillisSinceEpoch(1751328000000)), 7200);  // July
}

QCoro::Task<> cancellableSleep(Scheduler& scheduler, CancelToken token, std::optional<bool>& result) {
  result = co_await scheduler.delay(10s, token);
}

TEST(FakeScheduler, DelayWithTokenReportsWhichCameFirst) {
  FakeScheduler fake;
  std::optional<bool> elapsed, cancelled, preCancelled;
  CancelToken keep, stop, early;
  early.cancel();
  detach(cancellableSleep(fake, keep, elapsed));
  detach(cancellableSleep(fake, stop, cancelled));
  detach(cancellableSleep(fake, early, preCancelled));
  // A token that is already cancelled resumes the delay at once with false.
  EXPECT_EQ(preCancelled, false);

  fake.advance(4s);
  stop.cancel();
  EXPECT_EQ(cancelled, false);
  // Cancelling stop wakes its delay with false and removes its timer, leaving only the timer of
  // keep.
  EXPECT_EQ(fake.pendingTimerCount(), 1);  // the cancelled delay's timer is gone

  fake.advance(6s);
  EXPECT_EQ(elapsed, true);
  keep.cancel();  // after the delay elapsed: nothing to wake
  EXPECT_EQ(elapsed, true);
}

TEST(FakeScheduler, AdvanceToNextTimer) {
  FakeScheduler fake;
  // With no timer pending it returns false.
  EXPECT_FALSE(fake.advanceToNextTimer());
  int fired = 0;
  Timer timer = fake.singleShot(42s, [&] { ++fired; });
  EXPECT_EQ(fake.timeUntilNextTimer(), std::optional<Scheduler::Duration>(42s));
  // Advances to exactly the next due time, 42s, and fires that timer.
  EXPECT_TRUE(fake.advanceToNextTimer());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(fake.monotonicMicros(), 42000000);
}

}  // namespace
}  // namespace movaro
