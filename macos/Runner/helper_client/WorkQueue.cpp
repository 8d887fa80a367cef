/*
 * Runs posted jobs one at a time on one thread. post appends under the mutex and wakes the loop;
 * the destructor sets closing_ and joins once the loop has drained the queue.
 */
#include "WorkQueue.h"

#include <pthread.h>

namespace movaro::runner {

// thread_ is the last member, so it starts only after the mutex, condition variable, queue and
// flag are initialized.
WorkQueue::WorkQueue(std::string label) : label_(std::move(label)), thread_([this] { loop(); }) {}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void WorkQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkQueue::loop() {
  // Thread names are cut at 15 bytes; the tail of the label is the telling part.
  const auto name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  pthread_setname_np(pthread_self(), name.c_str());
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
      // The queue is empty here only when closing_ is set, so the loop returns only after every
      // queued job has run.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace movaro::runner
