/*
 * Builds calendar helpers on localTimeZone and turns singleShot timers into awaitable delays. Each
 * awaiter keeps its Timer in the coroutine frame, so destroying a suspended coroutine cancels its
 * pending resume.
 */
#include "core/async/scheduler.h"

#include <coroutine>

#include <QDateTime>
#include <QTimeZone>

#include "core/async/cancel_token.h"

namespace movaro {

namespace {

struct DelayAwaiter {
  Scheduler& scheduler;
  Scheduler::Duration delay;
  Timer timer;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    timer = scheduler.singleShot(delay, [h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};

struct CancellableDelayAwaiter {
  Scheduler& scheduler;
  Scheduler::Duration delay;
  CancelToken token;
  Timer timer;
  Registration registration;
  bool elapsed = false;

  // A token already cancelled skips suspension, and await_resume then reports false.
  bool await_ready() const noexcept { return token.isCancelled(); }
  // Whichever side fires first cancels the other, so the coroutine resumes once.
  void await_suspend(std::coroutine_handle<> h) {
    timer = scheduler.singleShot(delay, [this, h] {
      elapsed = true;
      registration.cancel();
      h.resume();
    });
    registration = token.onCancelled([this, h] {
      timer.cancel();
      h.resume();
    });
  }
  bool await_resume() const noexcept { return elapsed; }
};

}  // namespace

QDateTime Scheduler::toLocalDateTime(Instant instant) const {
  return QDateTime::fromMSecsSinceEpoch(instant.toMillisSinceEpoch(), localTimeZone());
}

int Scheduler::localOffsetSeconds(Instant instant) const {
  // Asks the zone for the offset at that instant rather than now, so each date gets the offset in
  // force then.
  return localTimeZone().offsetFromUtc(instant.toDateTime());
}

// The awaiters are named locals: GCC 12 mishandles non-trivial temporaries inside co_await.
QCoro::Task<> Scheduler::delay(Duration delay) {
  DelayAwaiter awaiter{*this, delay, {}};
  co_await std::move(awaiter);
}

QCoro::Task<bool> Scheduler::delay(Duration delay, CancelToken cancel) {
  CancellableDelayAwaiter awaiter{*this, delay, std::move(cancel), {}, {}};
  co_return co_await std::move(awaiter);
}

}  // namespace movaro
