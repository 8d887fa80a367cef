/*
 * Queues coroutines by handle: Acquire takes a free queue at once or parks its caller, and the
 * Turn it yields passes the queue on when the job ends.
 */
#include "core/async/serial_queue.h"

#include <deque>

namespace movaro {

struct SerialQueue::State {
  bool busy = false;
  std::deque<std::coroutine_handle<>> waiting;
};

SerialQueue::SerialQueue() : state_(std::make_shared<State>()) {}
SerialQueue::~SerialQueue() = default;

bool SerialQueue::isIdle() const { return !state_->busy && state_->waiting.empty(); }

bool SerialQueue::Acquire::await_ready() {
  if (state_->busy) return false;
  state_->busy = true;
  return true;
}

void SerialQueue::Acquire::await_suspend(std::coroutine_handle<> h) { state_->waiting.push_back(h); }

SerialQueue::Turn::~Turn() {
  if (!state_) return;
  // A waiter is resumed with busy still set, so no newcomer can overtake it.
  if (state_->waiting.empty()) {
    state_->busy = false;
    return;
  }
  auto next = state_->waiting.front();
  state_->waiting.pop_front();
  next.resume();
}

}  // namespace movaro
