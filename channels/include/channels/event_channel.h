#pragma once

#include <functional>
#include <memory>
#include <string>

#include "channels/value.h"

namespace movaro::channels {

class BinaryMessenger;
class ChannelError;

namespace detail {
struct SinkState;
struct SubscriptionState;
}  // namespace detail

// Where the native side's stream handler puts its events. Copies share one
// state; once the stream is cancelled or ended every call is ignored.
class EventSink {
 public:
  explicit EventSink(std::shared_ptr<detail::SinkState> state);

  void success(Value event) const;
  void error(std::string code, std::string message = {}, Value details = nullptr) const;
  void endOfStream() const;
  bool active() const;

 private:
  std::shared_ptr<detail::SinkState> state_;
};

// The native side of a stream. onListen may throw ChannelError to refuse the
// listener; the error then reaches the listener's onError.
struct StreamHandler {
  std::function<void(const Value& arguments, EventSink sink)> onListen;
  std::function<void(const Value& arguments)> onCancel;
};

// The App side's callbacks; any of them may be empty.
struct EventCallbacks {
  std::function<void(const Value& event)> onEvent;
  std::function<void(const ChannelError& error)> onError;
  std::function<void()> onDone;
};

// A listener's hold on a stream. Cancelling (or destroying the handle) stops all
// further callbacks at once, including events already on their way, and tells
// the native side.
class [[nodiscard]] EventSubscription {
 public:
  EventSubscription() = default;
  explicit EventSubscription(std::shared_ptr<detail::SubscriptionState> state);
  ~EventSubscription();
  EventSubscription(EventSubscription&&) noexcept;
  EventSubscription& operator=(EventSubscription&&) noexcept;
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;

  void cancel();
  // False after cancel, after the end of the stream, and once a newer listen on
  // the same channel and messenger has taken its place.
  bool active() const;

 private:
  std::shared_ptr<detail::SubscriptionState> state_;
};

// A named stream from the native side to the App side. On the wire it is a
// method channel of the same name carrying "listen" and "cancel" (with the
// listener's arguments) towards the native side, and stream messages back.
// One listener per channel and side at a time: a new listen replaces the
// previous one, and the native side cancels its previous stream before it
// starts the new one.
class EventChannel {
 public:
  EventChannel(BinaryMessenger& messenger, std::string name);

  const std::string& name() const { return name_; }

  // Native side. An empty handler removes it.
  void setStreamHandler(StreamHandler handler) const;

  // App side.
  EventSubscription listen(EventCallbacks callbacks, Value arguments = nullptr) const;

 private:
  BinaryMessenger* messenger_;
  std::string name_;
};

}  // namespace movaro::channels
