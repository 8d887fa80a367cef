#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <QCoro/QCoroTask>

#include "core/async/shared_future.h"

namespace movaro {

// What an awaited task ended with: its value, or the failure it raised.
template <typename T>
struct Settled {
  std::optional<T> value;
  std::exception_ptr error;
};

template <>
struct Settled<void> {
  std::exception_ptr error;
};

// Awaits `task` and hands back its value or its error instead of raising it, so that the caller
// can first check that its owner still lives before it acts on either.
template <typename T>
QCoro::Task<Settled<T>> settle(QCoro::Task<T> task) {
  Settled<T> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      result.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    result.error = std::current_exception();
  }
  co_return result;
}

// Whether a settled `error` is an `E`.
template <typename E>
bool failedWith(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

template <typename T>
QCoro::Task<Settled<T>> settle(SharedFuture<T> future) {
  return settle([](SharedFuture<T> awaited) -> QCoro::Task<T> { co_return co_await awaited; }(std::move(future)));
}

}  // namespace movaro
