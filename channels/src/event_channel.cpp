/*
 * Builds event streams on top of MethodChannel and raw messenger sends that share one channel
 * name. On the native side, setStreamHandler answers "listen" by cancelling any active stream,
 * creating a new SinkState and calling onListen; it answers "cancel" by deactivating the current
 * sink. EventSink pushes each encoded stream message as a raw send. On the App side, listen
 * installs a raw handler that decodes stream messages into the callbacks, then invokes "listen".
 * The active flags in SinkState and SubscriptionState are checked before anything is sent or
 * delivered.
 */
#include "channels/event_channel.h"

#include "channels/binary_messenger.h"
#include "channels/channel_error.h"
#include "channels/method_channel.h"
#include "channels/method_codec.h"
#include "channels/value_codec.h"
#include "channels_log.h"

namespace movaro::channels {
namespace detail {

// Shared by every copy of an EventSink and by NativeStream::current, so clearing active silences
// all of them at once.
struct SinkState {
  BinaryMessenger* messenger;
  std::string channel;
  bool active = true;

  void send(StreamMessage message) {
    if (!active) return;
    Bytes bytes;
    try {
      // If encoding fails, an encode_failed error is sent in place of the message, so the listener
      // sees an error rather than nothing.
      bytes = encodeStreamMessage(std::move(message));
    } catch (const CodecError& e) {
      qCWarning(lcChannels, "event on %s cannot be encoded: %s", channel.c_str(), e.what());
      bytes = encodeStreamMessage(StreamMessage::error(ChannelError(error_code::kEncodeFailed, e.what())));
    }
    messenger->send(channel, std::move(bytes));
  }
};

struct SubscriptionState {
  BinaryMessenger* messenger;
  std::string channel;
  Value arguments;
  EventCallbacks callbacks;
  bool active = true;

  // An unreadable message reaches onError as malformed_event but leaves the subscription active.
  void deliver(const Bytes& bytes) {
    std::optional<StreamMessage> message;
    try {
      message = decodeStreamMessage(bytes);
    } catch (const CodecError& e) {
      qCWarning(lcChannels, "unreadable event on %s: %s", channel.c_str(), e.what());
      if (callbacks.onError) callbacks.onError(ChannelError(error_code::kMalformedEvent, e.what()));
      return;
    }
    switch (message->kind()) {
      case StreamMessage::Kind::event:
        if (callbacks.onEvent) callbacks.onEvent(message->value());
        break;
      case StreamMessage::Kind::error:
        if (callbacks.onError) callbacks.onError(message->error());
        break;
      case StreamMessage::Kind::endOfStream:
        // Cleared first, so a later cancel() on the handle returns early and sends no "cancel" for
        // a stream that has already ended.
        active = false;
        messenger->setMessageHandler(channel, {});
        if (callbacks.onDone) callbacks.onDone();
        break;
    }
  }
};

namespace {

// Lives inside the App side's message handler: when that handler is replaced by
// a newer listen or removed, the subscription it served is over.
struct Registration {
  explicit Registration(std::weak_ptr<SubscriptionState> s) : state(std::move(s)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  // Runs when the App side's handler holding it is replaced or removed, ending the subscription
  // that handler served.
  ~Registration() {
    if (auto s = state.lock()) s->active = false;
  }

  std::weak_ptr<SubscriptionState> state;
};

struct NativeStream {
  StreamHandler handler;
  std::shared_ptr<SinkState> current;

  // Expects current to be non-null; both callers check it first.
  void cancelCurrent(const Value& arguments) {
    current->active = false;
    if (handler.onCancel) handler.onCancel(arguments);
  }
};

}  // namespace
}  // namespace detail

EventSink::EventSink(std::shared_ptr<detail::SinkState> state) : state_(std::move(state)) {}

void EventSink::success(Value event) const {
  state_->send(StreamMessage::event(std::move(event)));
}

void EventSink::error(std::string code, std::string message, Value details) const {
  state_->send(StreamMessage::error(ChannelError(std::move(code), std::move(message), std::move(details))));
}

void EventSink::endOfStream() const {
  state_->send(StreamMessage::endOfStream());
  // Deactivated after the end message goes out, so later success and error calls are dropped.
  state_->active = false;
}

bool EventSink::active() const {
  return state_->active;
}

EventSubscription::EventSubscription(std::shared_ptr<detail::SubscriptionState> state)
    : state_(std::move(state)) {}

EventSubscription::~EventSubscription() {
  // Dropping the handle cancels it, which also tells the native side.
  cancel();
}

// The moved-from handle's state_ is left null, so its destructor's cancel does nothing.
EventSubscription::EventSubscription(EventSubscription&& other) noexcept : state_(std::move(other.state_)) {}

EventSubscription& EventSubscription::operator=(EventSubscription&& other) noexcept {
  if (this != &other) {
    // Any subscription this handle already held is cancelled before it takes over the other one.
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void EventSubscription::cancel() {
  if (!state_ || !state_->active) return;
  // Marks the subscription inactive and removes its handler before sending "cancel", so queued
  // events are never delivered. The cancel carries the original listen arguments.
  state_->active = false;
  BinaryMessenger& messenger = *state_->messenger;
  const std::string channel = state_->channel;
  messenger.setMessageHandler(channel, {});
  MethodChannel(messenger, channel).invoke("cancel", state_->arguments, [channel](MethodResponse response) {
    if (response.isError()) {
      qCDebug(lcChannels, "cancel on %s: %s", channel.c_str(), response.error().what());
    }
  });
}

bool EventSubscription::active() const {
  return state_ && state_->active;
}

EventChannel::EventChannel(BinaryMessenger& messenger, std::string name)
    : messenger_(&messenger), name_(std::move(name)) {}

void EventChannel::setStreamHandler(StreamHandler handler) const {
  MethodChannel channel(*messenger_, name_);
  if (!handler.onListen) {
    channel.setMethodCallHandler({});
    return;
  }
  auto stream = std::make_shared<detail::NativeStream>(detail::NativeStream{std::move(handler), nullptr});
  channel.setMethodCallHandler(
      [stream, messenger = messenger_, name = name_](const MethodCall& call, MethodResult result) {
        if (call.method == "listen") {
          // The replaced stream's onCancel receives null arguments rather than those of the new
          // listen.
          if (stream->current && stream->current->active) stream->cancelCurrent(nullptr);
          auto sink = std::make_shared<detail::SinkState>(detail::SinkState{messenger, name});
          stream->current = sink;
          try {
            stream->handler.onListen(call.arguments, EventSink(sink));
          } catch (...) {
            // A throwing onListen leaves its sink inactive; the rethrow lets MethodChannel turn
            // the exception into the error answer.
            sink->active = false;
            throw;
          }
          result.success();
        } else if (call.method == "cancel") {
          // A cancel with no active stream is answered no_active_stream.
          if (!stream->current || !stream->current->active) {
            result.error(error_code::kNoActiveStream, "no active stream to cancel on " + name);
            return;
          }
          stream->cancelCurrent(call.arguments);
          result.success();
        } else {
          result.notImplemented();
        }
      });
}

EventSubscription EventChannel::listen(EventCallbacks callbacks, Value arguments) const {
  auto state = std::make_shared<detail::SubscriptionState>(
      detail::SubscriptionState{messenger_, name_, arguments, std::move(callbacks)});
  auto registration = std::make_shared<detail::Registration>(state);
  // Replacing the handler destroys the previous listen's Registration, which deactivates the older
  // subscription. Each message is answered with empty bytes at once, and the active check drops
  // anything that arrives after cancel.
  messenger_->setMessageHandler(name_, [state, registration](Bytes message, BinaryReply reply) {
    reply({});
    if (state->active) state->deliver(message);
  });
  // Held weakly, so the pending listen response does not keep the state alive after the handle is
  // gone.
  std::weak_ptr<detail::SubscriptionState> weak = state;
  MethodChannel(*messenger_, name_).invoke("listen", std::move(arguments), [weak](MethodResponse response) {
    auto s = weak.lock();
    // Only failures matter here: they are ignored after cancellation or when there is no onError,
    // and a success needs nothing.
    if (!s || !s->active || !s->callbacks.onError) return;
    if (response.isError()) {
      s->callbacks.onError(response.error());
    } else if (response.isNotImplemented()) {
      s->callbacks.onError(
          ChannelError(error_code::kNoStreamHandler, "no stream handler on channel " + s->channel));
    }
  });
  return EventSubscription(state);
}

}  // namespace movaro::channels
