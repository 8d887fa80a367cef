#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>

#include <QCoro/QCoroTask>

namespace movaro::channels::testing {

// Runs queued deliveries until `done` holds. Every delivery is already queued,
// so a bounded number of rounds is enough; the bound keeps a lost reply from
// hanging the test.
template <typename Pred>
bool spinUntil(Pred done, int maxRounds = 1000) {
  for (int i = 0; i < maxRounds && !done(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
  return done();
}

// Lets everything queued (and what that queues in turn) run, to show that
// nothing more arrives.
inline void drain(int rounds = 50) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The outcome of an awaited task, kept for the test to look at.
template <typename T>
struct Awaited {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, Awaited<T>& out) {
  try {
    out.value = co_await std::move(task);
  } catch (...) {
    out.error = std::current_exception();
  }
  out.done = true;
}

// Collects this process's log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool contains(const std::string& text) const;

 private:
  QtMessageHandler previous_;
};

}  // namespace movaro::channels::testing
