#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include <QCoro/QCoroTask>

#include "core/async/detach.h"
#include "core/async/scheduler.h"

namespace movaro {

// Thrown by withTimeout when the deadline passes before the work is done.
class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(Scheduler::Duration limit);
  Scheduler::Duration limit() const { return limit_; }

 private:
  Scheduler::Duration limit_;
};

// Whether `error` is a TimeoutError.
bool isTimeout(const std::exception_ptr& error);

namespace detail {

template <typename T>
struct TimeoutRace {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Stored> value;
  std::exception_ptr error;
  bool finished = false;
  bool timedOut = false;
  std::coroutine_handle<> waiter;

  void wake() {
    if (auto h = std::exchange(waiter, nullptr)) h.resume();
  }
};

template <typename T>
QCoro::Task<> runTimeoutWork(std::shared_ptr<TimeoutRace<T>> race, QCoro::Task<T> work) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      race->value.emplace();
    } else {
      race->value.emplace(co_await std::move(work));
    }
  } catch (...) {
    race->error = std::current_exception();
  }
  race->finished = true;
  if (!race->timedOut) race->wake();
}

template <typename T>
struct TimeoutAwaiter {
  std::shared_ptr<TimeoutRace<T>> race;
  bool await_ready() const noexcept { return race->finished || race->timedOut; }
  void await_suspend(std::coroutine_handle<> h) noexcept { race->waiter = h; }
  void await_resume() const noexcept {}
  ~TimeoutAwaiter() {
    if (race) race->waiter = nullptr;
  }
};

}  // namespace detail

// Races `work` against a deadline of `limit` on `scheduler`: gives the work's result or rethrows
// its failure when it finishes first, else throws TimeoutError. Work that loses the race keeps
// running to its end (tasks cannot be stopped from outside; pass it a CancelToken for that) and
// its late result or failure is dropped.
template <typename T>
QCoro::Task<T> withTimeout(Scheduler& scheduler, Scheduler::Duration limit, QCoro::Task<T> work) {
  auto race = std::make_shared<detail::TimeoutRace<T>>();
  // A failure of the work is kept in the race, never reported by the detach itself.
  detach(detail::runTimeoutWork<T>(race, std::move(work)));
  if (!race->finished) {
    Timer deadline = scheduler.singleShot(limit, [race] {
      if (race->finished) return;
      race->timedOut = true;
      race->wake();
    });
    detail::TimeoutAwaiter<T> awaiter{race};
    co_await std::move(awaiter);
  }
  if (!race->finished) throw TimeoutError(limit);
  if (race->error) std::rethrow_exception(race->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*race->value);
}

}  // namespace movaro
