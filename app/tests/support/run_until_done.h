#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include <QCoro/QCoroTask>

#include "core/async/detach.h"
#include "core/async/scheduler.h"

class QEventLoop;

namespace movaro {
class FakeScheduler;
}

namespace movaro::test_support {

namespace detail {

// What the event-loop driver waits for.
struct Completion {
  bool done = false;
  QEventLoop* loop = nullptr;
  void finish();
};

template <typename T>
struct Outcome : Completion {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Stored> value;
  std::exception_ptr error;

  T take() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }
};

template <typename T>
QCoro::Task<> capture(std::shared_ptr<Outcome<T>> outcome, QCoro::Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome->value.emplace();
    } else {
      outcome->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->finish();
}

// Runs the Qt event loop until `completion` is done; throws std::runtime_error after `guard`.
void spin(Completion& completion, std::chrono::milliseconds guard);
// Alternates draining the event loop and moving `fake` to its next timer; throws when virtual
// time passes `virtualGuard` or, with no timer pending, nothing happens for `guard`.
void spin(Completion& completion, FakeScheduler& fake, Scheduler::Duration virtualGuard,
          std::chrono::milliseconds guard);

}  // namespace detail

// Runs the event loop until `task` finishes and gives its result (or rethrows its failure).
// Fails with std::runtime_error when the task is not done after the generous `guard`.
template <typename T>
T runUntilDone(QCoro::Task<T> task, std::chrono::milliseconds guard = std::chrono::seconds(60)) {
  auto outcome = std::make_shared<detail::Outcome<T>>();
  movaro::detach(detail::capture<T>(outcome, std::move(task)));
  detail::spin(*outcome, guard);
  return outcome->take();
}

// The same on virtual time: posted events are delivered and `fake` advanced from timer to timer
// until the task is done.
template <typename T>
T runUntilDone(QCoro::Task<T> task, FakeScheduler& fake,
               Scheduler::Duration virtualGuard = std::chrono::hours(24 * 7),
               std::chrono::milliseconds guard = std::chrono::seconds(60)) {
  auto outcome = std::make_shared<detail::Outcome<T>>();
  movaro::detach(detail::capture<T>(outcome, std::move(task)));
  detail::spin(*outcome, fake, virtualGuard, guard);
  return outcome->take();
}

}  // namespace movaro::test_support
