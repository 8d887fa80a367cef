/*
 * Tests withTimeout(scheduler, limit, task) with a FakeScheduler. If the work settles before the
 * limit, its result or exception is passed on. Otherwise a TimeoutError carrying the limit is
 * thrown at the limit, while the work runs on to its own end and nobody observes it. answerAfter,
 * failAfter and voidAfter are works that settle after a fake delay.
 */
#include "core/async/with_timeout.h"

#include <stdexcept>

#include <QString>
#include <gtest/gtest.h>

#include "core/async/fake_scheduler.h"
#include "support/run_until_done.h"

using namespace std::chrono_literals;

namespace movaro {
namespace {

QCoro::Task<int> answerAfter(Scheduler& s, Scheduler::Duration d, int value, bool& finished) {
  co_await s.delay(d);
  // Set only when the work really ends, so tests can tell a dropped result from work that never
  // ran.
  finished = true;
  co_return value;
}

QCoro::Task<int> failAfter(Scheduler& s, Scheduler::Duration d) {
  co_await s.delay(d);
  throw std::runtime_error("refused");
}

QCoro::Task<> voidAfter(Scheduler& s, Scheduler::Duration d) { co_await s.delay(d); }

TEST(WithTimeout, WorkFinishingFirstGivesItsResult) {
  FakeScheduler fake;
  bool finished = false;
  int result = test_support::runUntilDone(withTimeout(fake, 10s, answerAfter(fake, 3s, 42, finished)), fake);
  EXPECT_EQ(result, 42);
  // 3000000 microseconds is 3s: the race ends when the work does, not at the 10s limit.
  EXPECT_EQ(fake.monotonicMicros(), 3000000);
  EXPECT_EQ(fake.pendingTimerCount(), 0);  // the deadline went with the race
}

TEST(WithTimeout, DeadlineFirstThrowsAndTheLateResultIsDropped) {
  FakeScheduler fake;
  bool finished = false;
  try {
    test_support::runUntilDone(withTimeout(fake, 2s, answerAfter(fake, 5s, 7, finished)), fake);
    FAIL() << "no timeout";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(e.limit(), 2s);
  }
  // The throw comes at the 2s limit, while the 5s work is still pending.
  EXPECT_EQ(fake.monotonicMicros(), 2000000);
  EXPECT_FALSE(finished);
  // Advancing past 5s lets the losing work finish even though its result is dropped.
  fake.advance(10s);  // the losing work still ends, with nobody listening
  EXPECT_TRUE(finished);
}

TEST(WithTimeout, FailureOfTheWorkIsRethrown) {
  FakeScheduler fake;
  EXPECT_THROW(test_support::runUntilDone(withTimeout(fake, 10s, failAfter(fake, 1s)), fake),
               std::runtime_error);
  // A failure after the deadline is swallowed.
  EXPECT_THROW(test_support::runUntilDone(withTimeout(fake, 1s, failAfter(fake, 2s)), fake), TimeoutError);
  // Lets the late failAfter run out and throw with no awaiter before the scheduler is destroyed.
  fake.advance(5s);
}

TEST(WithTimeout, VoidWorkAndWorkAlreadyDone) {
  FakeScheduler fake;
  EXPECT_NO_THROW(test_support::runUntilDone(withTimeout(fake, 2s, voidAfter(fake, 1s)), fake));
  EXPECT_THROW(test_support::runUntilDone(withTimeout(fake, 1s, voidAfter(fake, 2s)), fake), TimeoutError);
  fake.advance(5s);

  auto ready = []() -> QCoro::Task<QString> { co_return QStringLiteral("ready"); };
  // A task that is already done wins even against a zero limit.
  EXPECT_EQ(test_support::runUntilDone(withTimeout(fake, 0s, ready()), fake), QStringLiteral("ready"));
}

}  // namespace
}  // namespace movaro
