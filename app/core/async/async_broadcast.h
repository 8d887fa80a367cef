#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/async/registration.h"
#include "core/async/sync_broadcast.h"

class QObject;

namespace movaro {

namespace detail {
// Posts calls to the event loop of the thread that built it; drops those still queued when it
// is destroyed.
class EventLoopPoster {
 public:
  EventLoopPoster();
  ~EventLoopPoster();
  EventLoopPoster(const EventLoopPoster&) = delete;
  EventLoopPoster& operator=(const EventLoopPoster&) = delete;
  void post(std::function<void()> call);

 private:
  std::unique_ptr<QObject> context_;
};
}  // namespace detail

// A typed listener list whose publish() returns at once; each event reaches the listeners later
// from the event loop, in publishing order. An event goes to the listeners present when it was
// published that are still listening when it is delivered.
template <typename T>
class AsyncBroadcast {
 public:
  using Listener = std::function<void(const T&)>;

  AsyncBroadcast() : state_(std::make_shared<State>()) {}
  AsyncBroadcast(const AsyncBroadcast&) = delete;
  AsyncBroadcast& operator=(const AsyncBroadcast&) = delete;

  [[nodiscard]] Registration listen(Listener listener) {
    auto entry = std::make_shared<Entry>(Entry{std::move(listener)});
    state_->entries.push_back(entry);
    std::weak_ptr<State> weakState = state_;
    return Registration([weakState, weakEntry = std::weak_ptr<Entry>(entry)] {
      auto entry = weakEntry.lock();
      if (!entry) return;
      entry->active = false;
      if (auto state = weakState.lock()) {
        std::erase_if(state->entries, [](const auto& e) { return !e->active; });
      }
    });
  }

  void publish(T event) {
    poster_.post([entries = state_->entries, event = std::move(event)] {
      for (auto& entry : entries) {
        if (!entry->active) continue;
        try {
          entry->listener(event);
        } catch (...) {
          detail::reportListenerFailure(std::current_exception());
        }
      }
    });
  }

  int listenerCount() const { return static_cast<int>(state_->entries.size()); }

 private:
  struct Entry {
    Listener listener;
    bool active = true;
  };
  struct State {
    std::vector<std::shared_ptr<Entry>> entries;
  };
  std::shared_ptr<State> state_;
  detail::EventLoopPoster poster_;
};

}  // namespace movaro
