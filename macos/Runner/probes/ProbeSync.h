#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <utility>

// The small synchronisation pieces of the probes. Each guards one value with its own lock; none
// runs a callback while holding it.
namespace movaro::runner {

// A value that is only touched under its own lock.
template <typename T>
class LockedBox {
 public:
  LockedBox() = default;
  explicit LockedBox(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `change` on the value under the lock and gives what it returns; `change` must not call out.
  template <typename F>
  auto with(F&& change) {
    std::lock_guard lock(mutex_);
    return change(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// Delivers one reply at most: the first deliver() wins, later ones do nothing.
template <typename T>
class OnceReply {
 public:
  explicit OnceReply(std::function<void(T)> deliver) : deliver_(std::move(deliver)) {}

  // True when this call delivered.
  bool deliver(T value) {
    {
      std::lock_guard lock(mutex_);
      if (fired_) return false;
      fired_ = true;
    }
    deliver_(std::move(value));
    return true;
  }
  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::function<void(T)> deliver_;
};

// A one-shot value that any number of waiters can wait for, with or without a deadline.
template <typename T>
class Future {
 public:
  using Clock = std::chrono::steady_clock;

  // Stores the value unless one is stored already.
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_ = std::move(value);
    }
    ready_.release();
  }
  // The value, or none when `until` passes first.
  std::optional<T> wait(Clock::time_point until) {
    if (!ready_.try_acquire_until(until)) return std::nullopt;
    return passOn();
  }
  T wait() {
    ready_.acquire();
    return *passOn();
  }

 private:
  // Every waiter that passes lets the next one through.
  std::optional<T> passOn() {
    ready_.release();
    std::lock_guard lock(mutex_);
    return value_;
  }

  std::mutex mutex_;
  std::optional<T> value_;
  std::counting_semaphore<> ready_{0};
};

}  // namespace movaro::runner
