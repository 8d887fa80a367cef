/*
 * Drives the Qt event loop until a detached task marks its Completion done. Completion::finish
 * quits whichever loop runSlice has parked in completion.loop, so a wait ends as soon as the task
 * does rather than at the end of the slice. The fake-scheduler variant cycles through three steps:
 * it drains posted events, jumps virtual time to the next timer, and waits briefly in real time
 * when no timer is pending.
 */
#include "support/run_until_done.h"

#include <stdexcept>

#include <QCoreApplication>
#include <QEventLoop>

#include "core/async/fake_scheduler.h"
#include "core/async/qt_scheduler.h"

namespace movaro::test_support::detail {

void Completion::finish() {
  done = true;
  // loop is set only while runSlice is inside exec(), so a finish outside a slice only sets done.
  if (loop) loop->quit();
}

namespace {

// Runs the event loop until done or `slice` has passed; true when done.
bool runSlice(Completion& completion, QtScheduler& clock, std::chrono::milliseconds slice) {
  // A task that has already finished skips the loop entirely.
  if (completion.done) return true;
  QEventLoop loop;
  completion.loop = &loop;
  Timer stop = clock.singleShot(slice, [&loop] { loop.quit(); });
  loop.exec();
  // Cleared before the local loop goes out of scope, so finish() never reaches a destroyed loop.
  completion.loop = nullptr;
  return completion.done;
}

}  // namespace

void spin(Completion& completion, std::chrono::milliseconds guard) {
  QtScheduler clock;
  if (!runSlice(completion, clock, guard)) {
    throw std::runtime_error("the task did not finish within the test's guard time");
  }
}

void spin(Completion& completion, FakeScheduler& fake, Scheduler::Duration virtualGuard,
          std::chrono::milliseconds guard) {
  QtScheduler clock;
  const std::int64_t virtualLimit = fake.monotonicMicros() + virtualGuard.count();
  const std::int64_t realLimit = clock.monotonicMicros() + std::chrono::microseconds(guard).count();
  while (!completion.done) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    if (completion.done) break;
    auto next = fake.timeUntilNextTimer();
    // Virtual time jumps straight to the next timer, but only while that stays within
    // virtualLimit.
    if (next && fake.monotonicMicros() + next->count() <= virtualLimit) {
      fake.advance(*next);
      continue;
    }
    // A timer exists but lies past virtualLimit, so the task is waiting longer in virtual time
    // than the guard allows.
    if (next) throw std::runtime_error("the task did not finish within the virtual guard time");
    // Nothing due on virtual time: wait a moment for real events (sockets, child processes).
    if (runSlice(completion, clock, std::chrono::milliseconds(10))) break;
    if (clock.monotonicMicros() > realLimit) {
      throw std::runtime_error("the task did not finish within the test's guard time");
    }
  }
}

}  // namespace movaro::test_support::detail
