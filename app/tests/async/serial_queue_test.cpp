/*
 * Tests SerialQueue against a FakeScheduler. run takes a job factory, calls it only once every
 * earlier job has finished, and returns a task with the job's result or exception. The fixture's
 * job helper logs start and end around a fake delay, and caller logs what each waiting coroutine
 * receives. The log order therefore shows both the queue order and when callers resume. detach
 * starts the caller coroutines without awaiting them.
 */
#include "core/async/serial_queue.h"

#include <stdexcept>

#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include "core/async/detach.h"
#include "core/async/fake_scheduler.h"
#include "support/run_until_done.h"

using namespace std::chrono_literals;

namespace movaro {
namespace {

struct QueueFixture : ::testing::Test {
  FakeScheduler fake;
  SerialQueue queue;
  QStringList log;

  // A job that logs its start and end around a delay, and fails when asked.
  auto job(QString name, Scheduler::Duration length, bool fails = false) {
    // Captures name, length and fails by value, so the job still has them when the queue calls it
    // later; this ties it to the fixture's log and fake scheduler.
    return [this, name, length, fails]() -> QCoro::Task<QString> {
      log << name + " start";
      co_await fake.delay(length);
      log << name + " end";
      // Throws only after logging its end, so a failing job still finishes its delay before its
      // caller sees the error.
      if (fails) throw std::runtime_error((name + " failed").toStdString());
      co_return name + " result";
    };
  }

  QCoro::Task<> caller(QCoro::Task<QString> run, QString name) {
    try {
      log << name + " got " + co_await std::move(run);
    } catch (const std::exception& e) {
      log << name + " caught " + QString::fromUtf8(e.what());
    }
  }
};

TEST_F(QueueFixture, JobsRunOneAtATimeInQueueOrder) {
  detach(caller(queue.run(job("a", 3s)), "1"));
  detach(caller(queue.run(job("b", 1s)), "2"));
  detach(caller(queue.run(job("c", 0s)), "3"));
  // Only "a start" appears: the queue has not called the factories for b and c.
  EXPECT_EQ(log, QStringList{"a start"});  // later jobs are not even called yet
  EXPECT_FALSE(queue.isIdle());

  fake.advance(1h);
  // The next job starts before the previous caller resumes, for example "b start" comes before "1
  // got a result".
  EXPECT_EQ(log, (QStringList{"a start", "a end", "b start", "1 got a result", "b end", "c start",
                              "2 got b result", "c end", "3 got c result"}));
  EXPECT_TRUE(queue.isIdle());
}

TEST_F(QueueFixture, AFailureReachesItsCallerOnlyAndTheQueueGoesOn) {
  detach(caller(queue.run(job("a", 1s)), "1"));
  detach(caller(queue.run(job("b", 1s, true)), "2"));
  detach(caller(queue.run(job("c", 1s)), "3"));
  fake.advance(3s);
  EXPECT_TRUE(log.contains("1 got a result"));
  EXPECT_TRUE(log.contains("2 caught b failed"));
  EXPECT_TRUE(log.contains("3 got c result"));
  // The failure of b does not stop the queue: c starts only after b ends, and each caller receives
  // only its own outcome.
  EXPECT_LT(log.indexOf("b end"), log.indexOf("c start"));
  EXPECT_TRUE(queue.isIdle());
}

TEST_F(QueueFixture, SynchronousJobsAndJobsThatThrowBeforeSuspending) {
  auto instant = [this]() -> QCoro::Task<QString> {
    log << "instant";
    co_return QStringLiteral("now");
  };
  auto throwsAtOnce = []() -> QCoro::Task<QString> {
    throw std::runtime_error("at once");
    co_return QString();
  };
  detach(caller(queue.run(instant), "1"));
  detach(caller(queue.run(throwsAtOnce), "2"));
  detach(caller(queue.run(instant), "3"));
  // With no delays everything finishes during the detach calls. The exception thrown before the
  // first suspension reaches caller 2 alone, and the third job still runs.
  EXPECT_EQ(log, (QStringList{"instant", "1 got now", "2 caught at once", "instant", "3 got now"}));
  EXPECT_TRUE(queue.isIdle());
}

TEST_F(QueueFixture, JobQueuedFromInsideAJobRunsAfterIt) {
  auto outer = [this]() -> QCoro::Task<QString> {
    log << "outer start";
    // The inner job is queued while outer is running, so it starts only after outer ends, even
    // though outer's delay lets time pass.
    detach(caller(queue.run(job("inner", 1s)), "inner caller"));
    co_await fake.delay(1s);
    log << "outer end";
    co_return QStringLiteral("outer result");
  };
  detach(caller(queue.run(outer), "outer caller"));
  fake.advance(5s);
  EXPECT_EQ(log, (QStringList{"outer start", "outer end", "inner start", "outer caller got outer result",
                              "inner end", "inner caller got inner result"}));
}

TEST_F(QueueFixture, VoidJobsKeepTheirOrder) {
  auto step = [this](QString name) {
    return [this, name]() -> QCoro::Task<> {
      co_await fake.delay(1s);
      log << name;
    };
  };
  auto first = queue.run(step("one"));
  auto second = queue.run(step("two"));
  // Only second is driven, yet "one" is logged first: the queue ran the first job before the
  // second while its task was only held.
  test_support::runUntilDone(std::move(second), fake);
  EXPECT_EQ(log, (QStringList{"one", "two"}));
}

}  // namespace
}  // namespace movaro
