/*
 * Tests the envelope layer over the value codec: method calls, method responses and stream
 * messages each round-trip, and any envelope of the wrong shape or tag is refused with CodecError.
 * The refused shapes show the format: a call is a two-item list of method text and arguments; a
 * reply is a list led by an integer tag, 0 with a value, 1 with code, message and details, 2
 * alone; in a stream an event takes tag 0 with a value and the end takes 3 alone.
 */
#include <gtest/gtest.h>

#include "channels/method_codec.h"
#include "channels/value_codec.h"
#include "value_samples.h"

namespace movaro::channels {
namespace {

using testing::sameValue;

// Mixes plain text, JSON-looking text and a binary value so both the call and the response paths
// carry binary.
Value sampleMap() {
  Value v = Value::object();
  v["config"] = "{\"outbounds\":[]}";
  v["reason"] = "user";
  v["key"] = Value::binary(Bytes{0, 1, 2});
  return v;
}

TEST(MethodCodec, CallsRoundTrip) {
  MethodCall call = decodeMethodCall(encodeMethodCall("start", sampleMap()));
  EXPECT_EQ(call.method, "start");
  EXPECT_TRUE(sameValue(sampleMap(), call.arguments));

  call = decodeMethodCall(encodeMethodCall("statusReport", nullptr));
  EXPECT_EQ(call.method, "statusReport");
  EXPECT_TRUE(call.arguments.is_null());
}

TEST(MethodCodec, ResponsesRoundTrip) {
  const std::vector<MethodResponse> responses = {
      MethodResponse::success(sampleMap()),
      MethodResponse::success(),
      MethodResponse::error(ChannelError("start_failed", "配置为空")),
      MethodResponse::error(ChannelError("helper_install_failed", "安装失败", "exit 1")),
      MethodResponse::error(ChannelError("x", "", sampleMap())),
      MethodResponse::notImplemented(),
  };
  for (const auto& response : responses) {
    EXPECT_EQ(decodeResponse(encodeResponse(response)), response);
  }
  // Empty bytes read as not-implemented on the reply side only; for calls and stream messages
  // below they are an error.
  EXPECT_EQ(decodeResponse(Bytes{}), MethodResponse::notImplemented());
}

TEST(MethodCodec, StreamMessagesRoundTrip) {
  const std::vector<StreamMessage> messages = {
      StreamMessage::event(sampleMap()),
      StreamMessage::event(nullptr),
      StreamMessage::error(ChannelError("network", "断开", Value::array({1, 2}))),
      StreamMessage::endOfStream(),
  };
  for (const auto& message : messages) {
    EXPECT_EQ(decodeStreamMessage(encodeStreamMessage(message)), message);
  }
}

TEST(MethodCodec, NullErrorMessageReadsAsEmpty) {
  // A four-item error list whose message is null decodes with an empty message instead of being
  // refused, while a non-text message is refused below.
  MethodResponse r = decodeResponse(encodeValue(Value::array({1, "code", nullptr, nullptr})));
  ASSERT_TRUE(r.isError());
  EXPECT_EQ(r.error().code(), "code");
  EXPECT_EQ(r.error().message(), "");
}

struct Shape {
  std::string name;
  Value envelope;
};

TEST(MethodCodec, WrongEnvelopeShapesAreRefused) {
  const std::vector<Shape> calls = {
      {"text", "start"},
      {"map", Value{{"method", "start"}}},
      {"empty_list", Value::array()},
      {"method_only", Value::array({"start"})},
      {"method_not_text", Value::array({5, nullptr})},
      {"extra_item", Value::array({"start", nullptr, 1})},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE("call " + c.name);
    EXPECT_THROW(decodeMethodCall(encodeValue(c.envelope)), CodecError);
  }
  EXPECT_THROW(decodeMethodCall(Bytes{}), CodecError);

  // Tags must be integers: the text "0" and the double 0.0 are both refused, and tag 3, valid in a
  // stream, is refused as a reply.
  const std::vector<Shape> replies = {
      {"text", "ok"},
      {"map", Value::object()},
      {"empty_list", Value::array()},
      {"tag_not_integer", Value::array({"0", 1})},
      {"tag_double", Value::array({0.0, 1})},
      {"success_without_value", Value::array({0})},
      {"success_extra_item", Value::array({0, 1, 2})},
      {"error_too_short", Value::array({1, "code"})},
      {"error_code_not_text", Value::array({1, 5, "m", nullptr})},
      {"error_message_not_text", Value::array({1, "c", 5, nullptr})},
      {"not_implemented_extra", Value::array({2, nullptr})},
      {"end_of_stream_as_reply", Value::array({3})},
      {"unknown_tag", Value::array({9})},
  };
  for (const auto& c : replies) {
    SCOPED_TRACE("reply " + c.name);
    EXPECT_THROW(decodeResponse(encodeValue(c.envelope)), CodecError);
  }

  // Tag 2, valid as a reply, is refused in a stream, and a value with no envelope at all is
  // refused too.
  const std::vector<Shape> stream = {
      {"not_implemented_in_stream", Value::array({2})},
      {"end_with_value", Value::array({3, 1})},
      {"event_without_value", Value::array({0})},
      {"bare_value", 42},
  };
  for (const auto& c : stream) {
    SCOPED_TRACE("stream " + c.name);
    EXPECT_THROW(decodeStreamMessage(encodeValue(c.envelope)), CodecError);
  }
  EXPECT_THROW(decodeStreamMessage(Bytes{}), CodecError);
}

TEST(MethodCodec, UnencodableValuesAreRefused) {
  // A binary value with a subtype is refused whether it is call arguments or a success value.
  EXPECT_THROW(encodeMethodCall("m", Value::binary(Bytes{1}, 3)), CodecError);
  EXPECT_THROW(encodeResponse(MethodResponse::success(Value::binary(Bytes{1}, 3))), CodecError);
  // nestedLists(kMaxNesting) alone encodes, as the value codec tests show, so the extra list level
  // of the stream envelope is what pushes it past the limit.
  EXPECT_THROW(encodeStreamMessage(StreamMessage::event(testing::nestedLists(kMaxNesting))), CodecError);
}

}  // namespace
}  // namespace movaro::channels
