#pragma once

#include <functional>
#include <memory>

#include <QCoro/QCoroTask>

#include "core/async/registration.h"

namespace movaro {

// One completion signal, created uncompleted. Copies share the signal: cancelling any copy
// cancels them all. Must be used on the event loop's thread.
class CancelToken {
 public:
  CancelToken();

  // Completes the signal; a second call does nothing.
  void cancel() const;
  bool isCancelled() const;

  // A fresh task per call that completes when cancel() is called (at once if it already was),
  // so that an operation can race its own work against it.
  QCoro::Task<> whenCancelled() const;

  // Calls `callback` inside cancel() (at once, before returning, if already cancelled).
  // Callbacks run in registration order; ending the returned handle unregisters.
  [[nodiscard]] Registration onCancelled(std::function<void()> callback) const;

  // Tokens are equal when they share one signal.
  friend bool operator==(const CancelToken& a, const CancelToken& b) { return a.state_ == b.state_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace movaro
