#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include "core/async/memory_release.h"

namespace movaro {

// Inputs longer than this (UTF-16 code units) are worked on off the event loop.
inline constexpr qsizetype kHeavyWorkThreshold = 262144;

namespace detail {
template <typename R>
struct HeavyOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};
}  // namespace detail

// Runs a pure one-argument function: on a background worker when `size` is above the threshold
// (the input is copied in and the result copied out), else at once on the caller's thread. Either
// way the result or the failure comes back through the task. Work off the loop that left much more
// memory free than it found gives it back to the system before it returns; repeated work of one
// size reuses what the one before freed.
template <typename Function, typename Input>
auto runHeavy(qsizetype size, Function function, Input input)
    -> QCoro::Task<std::invoke_result_t<Function, const Input&>> {
  using Result = std::invoke_result_t<Function, const Input&>;
  if (size <= kHeavyWorkThreshold) co_return function(std::as_const(input));
  auto work = [function = std::move(function), input = std::move(input)]() {
    const std::size_t heldBefore = freedMemoryHeld();
    detail::HeavyOutcome<Result> outcome;
    try {
      outcome.value.emplace(function(input));
    } catch (...) {
      // Kept whole: QtConcurrent would otherwise wrap it and lose its type.
      outcome.error = std::current_exception();
    }
    // The job's temporaries are freed by now; left in the worker's arena they stay resident.
    releaseFreedMemoryAfter(heldBefore);
    return outcome;
  };
  detail::HeavyOutcome<Result> outcome = co_await QtConcurrent::run(std::move(work));
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(*outcome.value);
}

}  // namespace movaro
