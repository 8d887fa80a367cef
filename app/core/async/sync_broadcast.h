#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/async/registration.h"

namespace movaro {

namespace detail {
// Logs a listener's failure; delivery to the other listeners goes on.
void reportListenerFailure(std::exception_ptr error) noexcept;
}  // namespace detail

// A typed listener list delivered inside publish(). An event published by a listener while a
// delivery runs is queued and delivered after the current one, so every listener sees events in
// order. A listener added during delivery first hears the next event; one removed during
// delivery hears nothing more.
template <typename T>
class SyncBroadcast {
 public:
  using Listener = std::function<void(const T&)>;

  SyncBroadcast() : state_(std::make_shared<State>()) {}
  SyncBroadcast(const SyncBroadcast&) = delete;
  SyncBroadcast& operator=(const SyncBroadcast&) = delete;

  [[nodiscard]] Registration listen(Listener listener) {
    auto entry = std::make_shared<Entry>(Entry{std::move(listener)});
    state_->entries.push_back(entry);
    std::weak_ptr<State> weakState = state_;
    return Registration([weakState, weakEntry = std::weak_ptr<Entry>(entry)] {
      auto entry = weakEntry.lock();
      if (!entry) return;
      entry->active = false;
      if (auto state = weakState.lock(); state && !state->delivering) state->prune();
    });
  }

  void publish(const T& event) { deliver(event, nullptr); }

  // As publish(), but a listener's failure is not logged: once every listener has had the
  // events, the first failure is rethrown to the caller, so that the operation that published
  // learns of it.
  void publishOrThrow(const T& event) {
    std::exception_ptr failure;
    deliver(event, &failure);
    if (failure) std::rethrow_exception(failure);
  }

  int listenerCount() const {
    int count = 0;
    for (auto& entry : state_->entries) count += entry->active ? 1 : 0;
    return count;
  }

 private:
  void deliver(const T& event, std::exception_ptr* firstFailure) {
    auto state = state_;  // a listener may destroy the broadcast
    state->pending.push_back(event);
    if (state->delivering) return;
    state->delivering = true;
    while (!state->pending.empty()) {
      T next = std::move(state->pending.front());
      state->pending.pop_front();
      auto entries = state->entries;
      for (auto& entry : entries) {
        if (!entry->active) continue;
        try {
          entry->listener(next);
        } catch (...) {
          if (firstFailure && !*firstFailure) {
            *firstFailure = std::current_exception();
          } else {
            detail::reportListenerFailure(std::current_exception());
          }
        }
      }
    }
    state->delivering = false;
    state->prune();
  }

  struct Entry {
    Listener listener;
    bool active = true;
  };
  struct State {
    std::vector<std::shared_ptr<Entry>> entries;
    std::deque<T> pending;
    bool delivering = false;
    void prune() { std::erase_if(entries, [](const auto& e) { return !e->active; }); }
  };
  std::shared_ptr<State> state_;
};

}  // namespace movaro
