/*
 * Tests Completer, SharedFuture and InFlight. A Completer settles once, with a value or an
 * exception. Every future taken from it sees that outcome, whether it was awaited before or after
 * settling. Destroying a Completer that never settled fails its waiters. fromTask keeps a task
 * running to feed a future. InFlight puts concurrent callers onto one running task and forgets it
 * once that task settles, whether it succeeded or failed.
 */
#include "core/async/shared_future.h"

#include <stdexcept>

#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include "core/async/fake_scheduler.h"

using namespace std::chrono_literals;

namespace movaro {
namespace {

// Awaits a future of any type and logs the name with the value, with "done" for void, or with the
// exception's message.
template <typename T>
QCoro::Task<> collect(SharedFuture<T> future, QStringList& log, QString name) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await future;
      log << name + ":done";
    } else {
      log << name + ":" + co_await future;
    }
  } catch (const std::exception& e) {
    log << name + ":" + QString::fromUtf8(e.what());
  }
}

TEST(SharedFuture, SeveralAwaitersGetTheSameValue) {
  Completer<QString> completer;
  auto future = completer.future();
  QStringList log;
  detach(collect(future, log, "a"));
  detach(collect(future, log, "b"));
  EXPECT_FALSE(future.isReady());
  EXPECT_TRUE(log.isEmpty());

  EXPECT_TRUE(completer.complete(QStringLiteral("v1")));
  // A second complete and a late fail both return false and leave v1 in place.
  EXPECT_FALSE(completer.complete(QStringLiteral("v2")));
  EXPECT_FALSE(completer.fail(std::make_exception_ptr(std::runtime_error("late"))));
  // Awaiting after completion resumes at once with the stored value, so "after:v1" is logged
  // during this call.
  detach(collect(future, log, "after"));
  EXPECT_EQ(log, (QStringList{"a:v1", "b:v1", "after:v1"}));
}

TEST(SharedFuture, FailureReachesEveryAwaiter) {
  Completer<QString> completer;
  QStringList log;
  detach(collect(completer.future(), log, "a"));
  detach(collect(completer.future(), log, "b"));
  completer.fail(std::make_exception_ptr(std::runtime_error("offline")));
  // hasFailed is read through a fresh future from the same completer, which shows every future
  // shares one state.
  EXPECT_TRUE(completer.future().hasFailed());
  EXPECT_EQ(log, (QStringList{"a:offline", "b:offline"}));
}

QCoro::Task<> collectThroughTask(SharedFuture<QString> future, QStringList& log) {
  try {
    // get wraps the outcome in a task of its own; a failed future's exception comes out of this
    // co_await.
    log << co_await future.get();
  } catch (const std::exception& e) {
    log << QString::fromUtf8(e.what());
  }
}

TEST(SharedFuture, GetGivesTheOutcomeAsATaskOfItsOwn) {
  Completer<QString> ok;
  Completer<QString> failing;
  QStringList log;
  detach(collectThroughTask(ok.future(), log));
  detach(collectThroughTask(failing.future(), log));
  EXPECT_TRUE(log.isEmpty());
  ok.complete(QStringLiteral("value"));
  failing.fail(std::make_exception_ptr(std::runtime_error("offline")));
  EXPECT_EQ(log, (QStringList{"value", "offline"}));
}

TEST(SharedFuture, AbandonedCompleterBreaksThePromise) {
  QStringList log;
  std::optional<SharedFuture<void>> future;
  {
    Completer<void> completer;
    future = completer.future();
    detach(collect(*future, log, "waiting"));
  }
  ASSERT_EQ(log.size(), 1);
  // Only the prefix is checked, since the message may go on past it.
  EXPECT_TRUE(log.front().startsWith("waiting:the result was abandoned")) << log.front().toStdString();
}

TEST(SharedFuture, FromTaskKeepsTheWorkAlive) {
  FakeScheduler fake;
  auto work = [](Scheduler& s) -> QCoro::Task<QString> {
    co_await s.delay(2s);
    co_return QStringLiteral("late");
  };
  // The task from work(fake) is handed straight to fromTask and nobody else holds it, yet its 2s
  // delay still completes and settles the future.
  auto future = SharedFuture<QString>::fromTask(work(fake));
  QStringList log;
  detach(collect(future, log, "x"));
  fake.advance(2s);
  EXPECT_EQ(log, QStringList{"x:late"});
}

TEST(InFlight, CallersShareOneRunAndTheNextCallStartsAnew) {
  FakeScheduler fake;
  InFlight<QString> inFlight;
  int starts = 0;
  auto start = [&]() -> QCoro::Task<QString> {
    const int run = ++starts;
    co_await fake.delay(1s);
    if (run == 2) throw std::runtime_error("second run failed");
    co_return QStringLiteral("run %1").arg(run);
  };
  QStringList log;
  detach(collect(inFlight.join(start), log, "a"));
  // b joins the run that a started, so starts stays 1 and both log "run 1".
  detach(collect(inFlight.join(start), log, "b"));
  EXPECT_TRUE(inFlight.isRunning());
  fake.advance(1s);
  EXPECT_FALSE(inFlight.isRunning());
  // Once run 1 has settled, isRunning is false and this join starts run 2, which fails.
  detach(collect(inFlight.join(start), log, "c"));
  fake.advance(1s);
  // A failed run is not remembered either.
  detach(collect(inFlight.join(start), log, "d"));
  fake.advance(1s);
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(log, (QStringList{"a:run 1", "b:run 1", "c:second run failed", "d:run 3"}));
}

TEST(InFlight, AwaiterWokenByCompletionCanStartTheNextRun) {
  FakeScheduler fake;
  InFlight<int> inFlight;
  int starts = 0;
  auto start = [&]() -> QCoro::Task<int> {
    co_await fake.delay(1s);
    co_return ++starts;
  };
  std::vector<int> seen;
  auto twice = [&]() -> QCoro::Task<> {
    // The first await resumes when run 1 completes; joining again from there starts run 2 instead
    // of reusing run 1's result, so seen ends as {1, 2} after 2s.
    seen.push_back(co_await inFlight.join(start));
    seen.push_back(co_await inFlight.join(start));
  };
  detach(twice());
  fake.advance(2s);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(InFlight, VoidOperations) {
  FakeScheduler fake;
  InFlight<void> inFlight;
  int starts = 0;
  auto start = [&]() -> QCoro::Task<> {
    ++starts;
    co_await fake.delay(1s);
  };
  QStringList log;
  detach(collect(inFlight.join(start), log, "a"));
  detach(collect(inFlight.join(start), log, "b"));
  fake.advance(1s);
  // Void operations share a single run too: one start, two "done" entries.
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(log, (QStringList{"a:done", "b:done"}));
}

}  // namespace
}  // namespace movaro
