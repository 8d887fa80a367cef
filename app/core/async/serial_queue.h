#pragma once

#include <coroutine>
#include <memory>
#include <type_traits>
#include <utility>

#include <QCoro/QCoroTask>

namespace movaro {

// Runs jobs one at a time in the order they were queued. Each job's failure reaches the caller
// of run(); the queue itself swallows it and goes on with the next job.
class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues `job` (a callable returning a QCoro::Task) and completes with its outcome. The job
  // is not called before the jobs queued earlier have finished.
  template <typename Job>
  auto run(Job job) -> std::invoke_result_t<Job&> {
    Acquire acquire(state_);
    Turn turn = co_await std::move(acquire);
    co_return co_await job();
  }

  // Nothing running and nothing waiting.
  bool isIdle() const;

  struct State;

 private:
  // Holds the queue while a job runs; passes it on when destroyed.
  class Turn {
   public:
    explicit Turn(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Turn(Turn&& other) noexcept : state_(std::move(other.state_)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    std::shared_ptr<State> state_;
  };

  class Acquire {
   public:
    explicit Acquire(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool await_ready();
    void await_suspend(std::coroutine_handle<> h);
    Turn await_resume() { return Turn(state_); }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace movaro
