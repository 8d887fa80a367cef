/*
 * Builds the timeout error and recognises it in a settled failure.
 */
#include "core/async/with_timeout.h"

#include <string>

#include "core/async/settle.h"

namespace movaro {

// The limit is in microseconds; integer division truncates, so 1500 µs reads as 1 ms.
TimeoutError::TimeoutError(Scheduler::Duration limit)
    : std::runtime_error("timed out after " + std::to_string(limit.count() / 1000) + " ms"),
      limit_(limit) {}

bool isTimeout(const std::exception_ptr& error) { return failedWith<TimeoutError>(error); }

}  // namespace movaro
