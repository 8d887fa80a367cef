#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "core/async/detach.h"
#include "core/async/fake_scheduler.h"

namespace movaro::http_test {

// A task started on the event loop whose outcome the test inspects without awaiting it.
template <typename T>
class Running {
 public:
  explicit Running(QCoro::Task<T> task) : state_(std::make_shared<State>()) {
    detach(capture(state_, std::move(task)));
  }

  bool done() const { return state_->done; }
  T take() {
    if (state_->error) std::rethrow_exception(state_->error);
    return std::move(*state_->value);
  }
  std::exception_ptr error() const { return state_->error; }

 private:
  struct State {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };

  static QCoro::Task<> capture(std::shared_ptr<State> state, QCoro::Task<T> task) {
    try {
      state->value.emplace(co_await std::move(task));
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done = true;
  }

  std::shared_ptr<State> state_;
};

// Runs real events (sockets and libcurl's own timer) and the fake scheduler's short timers until
// `until` holds; the transport's long deadlines stay untouched. Throws after
// `guard` of real time.
void pump(FakeScheduler& fake, const std::function<bool()>& until,
          std::chrono::milliseconds guard = std::chrono::seconds(30));
// Runs the same for a short while of real time.
void pumpFor(FakeScheduler& fake, std::chrono::milliseconds duration);

template <typename T>
T runToEnd(FakeScheduler& fake, QCoro::Task<T> task) {
  Running<T> running(std::move(task));
  pump(fake, [&] { return running.done(); });
  return running.take();
}

}  // namespace movaro::http_test
