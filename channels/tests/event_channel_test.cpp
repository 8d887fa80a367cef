/*
 * Tests an EventChannel pair joined through a MessengerPair: the app side listens, and the native
 * side's stream handler receives sinks and cancel calls. Each test runs the queued deliveries with
 * spinUntil or drain. It then checks, through Recorder and NativeStream, what the listener saw and
 * what the handler was told. The cases cover events and errors, end of stream, refusal, one listen
 * replacing another, cancellation on drop, unreadable events, and a cancel with no stream.
 */
#include <optional>

#include <gtest/gtest.h>

#include "channels/channel_error.h"
#include "channels/event_channel.h"
#include "channels/messenger_pair.h"
#include "channels/method_channel.h"
#include "channels/method_codec.h"
#include "channels/value_codec.h"
#include "event_loop_support.h"
#include "value_samples.h"

namespace movaro::channels {
namespace {

using testing::drain;
using testing::sameValue;
using testing::spinUntil;

// What a listener saw, in order: "event:<json>", "error:<code>", "done".
struct Recorder {
  std::vector<std::string> seen;
  std::vector<Value> events;

  EventCallbacks callbacks() {
    return EventCallbacks{
        [this](const Value& v) {
          seen.push_back("event:" + v.dump());
          events.push_back(v);
        },
        [this](const ChannelError& e) { seen.push_back("error:" + e.code()); },
        [this] { seen.push_back("done"); },
    };
  }
};

// A native stream handler that keeps its sinks and counts what it is told.
struct NativeStream {
  // The sinks are kept so the test can send events after listen returns.
  std::vector<EventSink> sinks;
  std::vector<Value> listenArgs;
  std::vector<Value> cancelArgs;

  StreamHandler handler() {
    return StreamHandler{
        [this](const Value& args, EventSink sink) {
          listenArgs.push_back(args);
          sinks.push_back(sink);
        },
        [this](const Value& args) { cancelArgs.push_back(args); },
    };
  }
};

class EventChannelTest : public ::testing::Test {
 protected:
  MessengerPair pair;
  // Both channels use the same name, so the app side's messages reach the native side's handler
  // through the pair.
  EventChannel app{pair.app(), "bridge/events"};
  EventChannel native{pair.native(), "bridge/events"};
  NativeStream stream;
  Recorder listener;
};

TEST_F(EventChannelTest, EventsAndErrorsReachTheListenerUntilItCancels) {
  native.setStreamHandler(stream.handler());
  EventSubscription sub = app.listen(listener.callbacks(), Value{{"from", "app"}});
  // listen is delivered asynchronously, so the handler runs only once queued events are processed.
  ASSERT_TRUE(spinUntil([&] { return stream.sinks.size() == 1; }));
  EXPECT_EQ(stream.listenArgs[0], (Value{{"from", "app"}}));

  EventSink sink = stream.sinks[0];
  Value network{{"type", "network"}, {"kind", "wifi"}, {"expensive", false}, {"iface", "en0"}};
  sink.success(network);
  sink.error("path_monitor", "监视失败", nullptr);
  sink.success(Value{{"type", "wake"}});
  ASSERT_TRUE(spinUntil([&] { return listener.seen.size() == 3; }));
  EXPECT_EQ(listener.seen[1], "error:path_monitor");
  EXPECT_TRUE(sameValue(network, listener.events[0]));
  EXPECT_TRUE(sub.active()) << "an error does not end the stream";

  sink.success(Value{{"type", "clockChanged"}});  // already on its way when the listener cancels
  sub.cancel();
  EXPECT_FALSE(sub.active());
  ASSERT_TRUE(spinUntil([&] { return stream.cancelArgs.size() == 1; }));
  EXPECT_EQ(stream.cancelArgs[0], (Value{{"from", "app"}}));
  // Once the cancel has reached the native side, the sink is inactive and later events are not
  // delivered. The clockChanged event sent just before the cancel is not seen either.
  EXPECT_FALSE(sink.active());
  sink.success(Value{{"type", "wake"}});
  drain();
  EXPECT_EQ(listener.seen.size(), 3u);
}

TEST_F(EventChannelTest, EndOfStreamEndsTheListenerOnce) {
  native.setStreamHandler(stream.handler());
  EventSubscription sub = app.listen(listener.callbacks());
  ASSERT_TRUE(spinUntil([&] { return stream.sinks.size() == 1; }));
  stream.sinks[0].success(1);
  stream.sinks[0].endOfStream();
  // An event after end of stream is not delivered, and done is reported only once.
  stream.sinks[0].success(2);
  ASSERT_TRUE(spinUntil([&] { return !sub.active(); }));
  drain();
  EXPECT_EQ(listener.seen, (std::vector<std::string>{"event:1", "done"}));
  sub.cancel();
  drain();
  EXPECT_TRUE(stream.cancelArgs.empty()) << "an ended stream is not cancelled again";
}

TEST_F(EventChannelTest, ARefusedOrMissingStreamIsAnErrorForTheListener) {
  // No stream handler is set yet, so this listen fails with kNoStreamHandler.
  EventSubscription none = app.listen(listener.callbacks());
  ASSERT_TRUE(spinUntil([&] { return !listener.seen.empty(); }));
  EXPECT_EQ(listener.seen[0], std::string("error:") + error_code::kNoStreamHandler);
  none.cancel();

  Recorder refused;
  native.setStreamHandler(
      StreamHandler{[](const Value&, EventSink) { throw ChannelError("denied", "不许"); }, {}});
  EventSubscription sub = app.listen(refused.callbacks());
  ASSERT_TRUE(spinUntil([&] { return !refused.seen.empty(); }));
  EXPECT_EQ(refused.seen, (std::vector<std::string>{"error:denied"}));
}

TEST_F(EventChannelTest, ANewListenReplacesThePreviousOne) {
  native.setStreamHandler(stream.handler());
  Recorder first;
  EventSubscription a = app.listen(first.callbacks(), 1);
  ASSERT_TRUE(spinUntil([&] { return stream.sinks.size() == 1; }));
  EventSubscription b = app.listen(listener.callbacks(), 2);
  // The earlier subscription becomes inactive as soon as the new listen is made, before any
  // delivery runs.
  EXPECT_FALSE(a.active());
  ASSERT_TRUE(spinUntil([&] { return stream.sinks.size() == 2; }));

  // The native side cancelled its first stream before starting the second.
  ASSERT_EQ(stream.cancelArgs.size(), 1u);
  // The cancel for the replaced stream carries null arguments, not the first listen's 1.
  EXPECT_TRUE(stream.cancelArgs[0].is_null());
  EXPECT_FALSE(stream.sinks[0].active());
  stream.sinks[0].success("old");
  stream.sinks[1].success("new");
  ASSERT_TRUE(spinUntil([&] { return !listener.seen.empty(); }));

  a.cancel();  // superseded: must not cancel the stream that replaced it
  drain();
  EXPECT_TRUE(first.seen.empty());
  // Only the new sink's event arrives; the old sink's event is dropped, and the first listener
  // sees nothing.
  EXPECT_EQ(listener.seen, (std::vector<std::string>{"event:\"new\""}));
  EXPECT_TRUE(stream.sinks[1].active());
  EXPECT_EQ(stream.cancelArgs.size(), 1u);
}

TEST_F(EventChannelTest, DroppingTheSubscriptionCancels) {
  native.setStreamHandler(stream.handler());
  {
    EventSubscription sub = app.listen(listener.callbacks(), "args");
    ASSERT_TRUE(spinUntil([&] { return stream.sinks.size() == 1; }));
  }
  // Leaving the block destroys the subscription, which cancels with the original listen arguments.
  ASSERT_TRUE(spinUntil([&] { return stream.cancelArgs.size() == 1; }));
  EXPECT_EQ(stream.cancelArgs[0], "args");
  EXPECT_FALSE(stream.sinks[0].active());
}

TEST_F(EventChannelTest, UnreadableEventsAreErrorsAndTheStreamGoesOn) {
  native.setStreamHandler(stream.handler());
  EventSubscription sub = app.listen(listener.callbacks());
  ASSERT_TRUE(spinUntil([&] { return stream.sinks.size() == 1; }));

  // The first bytes are not a valid message, [2] carries a tag that decodeStreamMessage refuses,
  // and decodeValue refuses empty bytes. Each of the three becomes a kMalformedEvent error.
  pair.native().send("bridge/events", Bytes{0xa1, 0x01});
  pair.native().send("bridge/events", encodeValue(Value::array({2})));
  pair.native().send("bridge/events", Bytes{});
  stream.sinks[0].success("after");
  ASSERT_TRUE(spinUntil([&] { return listener.seen.size() == 4; }));
  const std::string malformed = std::string("error:") + error_code::kMalformedEvent;
  EXPECT_EQ(listener.seen, (std::vector<std::string>{malformed, malformed, malformed, "event:\"after\""}));
  // Unreadable events do not end the subscription.
  EXPECT_TRUE(sub.active());
}

TEST_F(EventChannelTest, AStrayCancelIsRefusedWithoutTouchingTheHandler) {
  native.setStreamHandler(stream.handler());
  std::optional<MethodResponse> r;
  // A raw cancel call on the event channel's name, with no listen before it.
  MethodChannel(pair.app(), "bridge/events").invoke("cancel", nullptr, [&](MethodResponse x) {
    r = std::move(x);
  });
  ASSERT_TRUE(spinUntil([&] { return r.has_value(); }));
  ASSERT_TRUE(r->isError());
  EXPECT_EQ(r->error().code(), error_code::kNoActiveStream);
  EXPECT_TRUE(stream.cancelArgs.empty());
}

}  // namespace
}  // namespace movaro::channels
