#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <QCoro/QCoroTask>

#include "core/async/detach.h"

namespace movaro {

// Thrown to the awaiters of a future whose completer went away without completing it.
class BrokenPromise : public std::logic_error {
 public:
  BrokenPromise() : std::logic_error("the result was abandoned before it was set") {}
};

namespace detail {

template <typename T>
struct SharedFutureState {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  struct Waiter {
    std::coroutine_handle<> handle;
    bool active = true;
  };

  std::optional<Stored> value;
  std::exception_ptr error;
  std::vector<std::shared_ptr<Waiter>> waiters;

  bool isDone() const { return value.has_value() || error != nullptr; }

  void wakeAll(const std::shared_ptr<SharedFutureState>& self) {
    auto keep = self;  // an awaiter may drop the last handle while it runs
    auto waiting = std::exchange(waiters, {});
    for (auto& waiter : waiting) {
      if (!waiter->active) continue;
      waiter->active = false;
      waiter->handle.resume();
    }
  }
};

}  // namespace detail

template <typename T>
class Completer;

// A result that several callers await ("one in flight, shared by callers"): each awaiter gets
// a copy of the value, or the same failure rethrown. A copyable handle; awaiting a finished
// future gives its result at once.
template <typename T>
class SharedFuture {
  using State = detail::SharedFutureState<T>;

 public:
  // Runs `task` to its end (keeping it alive) and shares its outcome.
  static SharedFuture fromTask(QCoro::Task<T> task);

  bool isReady() const { return state_->isDone(); }
  bool hasFailed() const { return state_->error != nullptr; }

  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    Awaiter(Awaiter&& other) noexcept
        : state_(std::move(other.state_)), waiter_(std::exchange(other.waiter_, nullptr)) {}
    Awaiter& operator=(Awaiter&&) = delete;
    ~Awaiter() {
      if (waiter_) waiter_->active = false;
    }
    bool await_ready() const noexcept { return state_->isDone(); }
    void await_suspend(std::coroutine_handle<> h) {
      waiter_ = std::make_shared<typename State::Waiter>(typename State::Waiter{h});
      state_->waiters.push_back(waiter_);
    }
    T await_resume() const {
      if (state_->error) std::rethrow_exception(state_->error);
      if constexpr (!std::is_void_v<T>) return *state_->value;
    }

   private:
    std::shared_ptr<State> state_;
    std::shared_ptr<typename State::Waiter> waiter_;
  };

  Awaiter operator co_await() const { return Awaiter(state_); }

  // The outcome as a task of its own.
  QCoro::Task<T> get() const {
    Awaiter awaiter(state_);
    co_return co_await std::move(awaiter);
  }

  friend bool operator==(const SharedFuture& a, const SharedFuture& b) { return a.state_ == b.state_; }

 private:
  friend class Completer<T>;
  explicit SharedFuture(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Sets the outcome of a SharedFuture once. Move-only; destroying it unset fails the future with
// BrokenPromise so that no awaiter waits forever.
template <typename T>
class Completer {
  using State = detail::SharedFutureState<T>;

 public:
  Completer() : state_(std::make_shared<State>()) {}
  Completer(Completer&&) noexcept = default;
  Completer& operator=(Completer&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Completer(const Completer&) = delete;
  Completer& operator=(const Completer&) = delete;
  ~Completer() { abandon(); }

  SharedFuture<T> future() const { return SharedFuture<T>(state_); }
  bool isCompleted() const { return state_->isDone(); }

  // Each returns false, changing nothing, when the future was already completed.
  template <typename... Args>
  bool complete(Args&&... args) {
    if (state_->isDone()) return false;
    state_->value.emplace(std::forward<Args>(args)...);
    state_->wakeAll(state_);
    return true;
  }
  bool fail(std::exception_ptr error) {
    if (state_->isDone() || !error) return false;
    state_->error = std::move(error);
    state_->wakeAll(state_);
    return true;
  }

 private:
  void abandon() {
    if (state_ && !state_->isDone()) fail(std::make_exception_ptr(BrokenPromise()));
  }
  std::shared_ptr<State> state_;
};

namespace detail {

template <typename T>
QCoro::Task<> completeFromTask(Completer<T> completer, QCoro::Task<T> task) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      completer.complete();
    } else {
      completer.complete(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) completer.fail(error);
}

}  // namespace detail

template <typename T>
SharedFuture<T> SharedFuture<T>::fromTask(QCoro::Task<T> task) {
  Completer<T> completer;
  auto future = completer.future();
  detach(detail::completeFromTask<T>(std::move(completer), std::move(task)));
  return future;
}

// Keeps at most one operation in flight: while one runs, join() hands out its future instead of
// starting another; once it has finished, the next join() starts a fresh one.
template <typename T>
class InFlight {
 public:
  InFlight() : slot_(std::make_shared<std::optional<SharedFuture<T>>>()) {}

  bool isRunning() const { return slot_->has_value(); }

  // `start` is called only when nothing is in flight and must return a QCoro::Task<T>.
  template <typename Start>
  SharedFuture<T> join(Start&& start) {
    if (*slot_) return **slot_;
    Completer<T> completer;
    auto future = completer.future();
    *slot_ = future;
    std::optional<QCoro::Task<T>> task;
    try {
      task.emplace(std::forward<Start>(start)());
    } catch (...) {
      slot_->reset();
      completer.fail(std::current_exception());
      return future;
    }
    detach(run(slot_, std::move(completer), std::move(*task)));
    return future;
  }

 private:
  using Slot = std::optional<SharedFuture<T>>;

  static QCoro::Task<> run(std::weak_ptr<Slot> weakSlot, Completer<T> completer, QCoro::Task<T> task) {
    using Stored = typename detail::SharedFutureState<T>::Stored;
    std::optional<Stored> value;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        value.emplace();
      } else {
        value.emplace(co_await std::move(task));
      }
    } catch (...) {
      error = std::current_exception();
    }
    // Free the slot first, so that an awaiter woken below may start the next run.
    if (auto slot = weakSlot.lock(); slot && *slot && **slot == completer.future()) slot->reset();
    if (error) {
      completer.fail(error);
    } else if constexpr (std::is_void_v<T>) {
      completer.complete();
    } else {
      completer.complete(std::move(*value));
    }
  }

  std::shared_ptr<Slot> slot_;
};

}  // namespace movaro
