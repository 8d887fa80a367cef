#pragma once

#include <exception>
#include <functional>

#include <QCoro/QCoroTask>

class QString;

namespace movaro {

// Receives a failure that escaped a detached task.
using DetachErrorSink = std::function<void(std::exception_ptr)>;

namespace detail {

// A coroutine that owns its own frame: it starts at once and frees itself when it ends.
struct DetachedRun {
  struct promise_type {
    DetachedRun get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {}
  };
};

void reportDetachFailure(const DetachErrorSink& sink, std::exception_ptr error) noexcept;

template <typename T>
DetachedRun runDetached(QCoro::Task<T> task, DetachErrorSink sink) {
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) reportDetachFailure(sink, error);
}

}  // namespace detail

// Fire and forget: keeps the task alive until it ends and hands any failure that escapes it to
// `sink` (default: a warning in the Qt log). A failure never leaves a detached task, and a sink
// that throws is ignored.
template <typename T>
void detach(QCoro::Task<T> task, DetachErrorSink sink = {}) {
  detail::runDetached<T>(std::move(task), std::move(sink));
}

// The text of a caught failure, for logs: what() of a std::exception, else a fixed text.
QString describeException(const std::exception_ptr& error);

}  // namespace movaro
