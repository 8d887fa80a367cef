/*
 * Implements the shared cancellation signal: all copies of a token point at one State holding the
 * cancelled flag and the callback list. cancel() runs the pending callbacks exactly once,
 * onCancelled() adds to that list, and whenCancelled() suspends a coroutine until one of those
 * callbacks resumes it.
 */
#include "core/async/cancel_token.h"

#include <coroutine>
#include <vector>

#include "core/async/sync_broadcast.h"

namespace movaro {

struct CancelToken::State {
  struct Callback {
    std::function<void()> call;
    bool active = true;
  };
  bool cancelled = false;
  std::vector<std::shared_ptr<Callback>> callbacks;
};

namespace {

// Suspends a coroutine until cancel(); when already cancelled, await_ready skips suspension and no
// callback is registered.
struct CancelledAwaiter {
  std::shared_ptr<CancelToken::State> state;
  Registration registration;
  const CancelToken* token;

  bool await_ready() const noexcept { return state->cancelled; }
  void await_suspend(std::coroutine_handle<> h) {
    registration = token->onCancelled([h] { h.resume(); });
  }
  // After a resume from cancel() the entry is already inactive, so ending the registration only
  // releases the handle.
  void await_resume() noexcept { registration = Registration(); }
};

}  // namespace

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  if (state_->cancelled) return;
  state_->cancelled = true;
  // Keeps the state alive while callbacks run, in case a callback destroys the last token that
  // shares it.
  auto keep = state_;
  // Takes the list out first, so callbacks that register or unregister during the loop never touch
  // the vector being iterated; new registrations see cancelled and run at once.
  auto callbacks = std::exchange(state_->callbacks, {});
  for (auto& callback : callbacks) {
    if (!callback->active) continue;
    // Marked inactive before the call, so unregistering from inside the callback does nothing.
    callback->active = false;
    try {
      callback->call();
    } catch (...) {
      detail::reportListenerFailure(std::current_exception());
    }
  }
}

bool CancelToken::isCancelled() const { return state_->cancelled; }

QCoro::Task<> CancelToken::whenCancelled() const {
  // Copy the token into the frame: the caller's may be gone by the time it completes.
  CancelToken token = *this;
  CancelledAwaiter awaiter{token.state_, {}, &token};
  co_await std::move(awaiter);
}

Registration CancelToken::onCancelled(std::function<void()> callback) const {
  // Late registrations run immediately and get an empty handle, since there is nothing left to
  // unregister.
  if (state_->cancelled) {
    callback();
    return {};
  }
  auto entry = std::make_shared<State::Callback>(State::Callback{std::move(callback)});
  state_->callbacks.push_back(entry);
  std::weak_ptr<State> weakState = state_;
  return Registration([weakState, weakEntry = std::weak_ptr<State::Callback>(entry)] {
    auto entry = weakEntry.lock();
    if (!entry || !entry->active) return;
    entry->active = false;
    if (auto state = weakState.lock()) {
      std::erase_if(state->callbacks, [](const auto& c) { return !c->active; });
    }
  });
}

}  // namespace movaro
