/*
 * Converts method calls, method replies and stream messages to and from CBOR-encoded Value lists.
 * A call is [method, arguments]. A reply or stream message is an envelope whose first item is an
 * integer tag, followed by the value for success or event, by code, message and details for an
 * error, or by nothing for not-implemented and end-of-stream. The decoders check the shape
 * strictly and throw CodecError on anything else.
 */
#include "channels/method_codec.h"

#include "channels/value_codec.h"

namespace movaro::channels {
namespace {

// These tag values are shared by replies and stream messages; events reuse kSuccess.
enum Tag : std::int64_t { kSuccess = 0, kError = 1, kNotImplemented = 2, kEndOfStream = 3 };

Value envelope(Tag tag) {
  Value env = Value::array();
  env.push_back(static_cast<std::int64_t>(tag));
  return env;
}

Value errorEnvelope(const ChannelError& error) {
  Value env = envelope(kError);
  env.push_back(error.code());
  env.push_back(error.message());
  env.push_back(error.details());
  return env;
}

// [tag, ...] with the tag an integer; returns the tag.
std::int64_t readTag(const Value& env) {
  if (!env.is_array() || env.empty()) throw CodecError("envelope is not a non-empty list");
  if (!env[0].is_number_integer()) throw CodecError("envelope tag is not an integer");
  return env[0].get<std::int64_t>();
}

void expectSize(const Value& env, std::size_t size, const char* what) {
  if (env.size() != size) {
    throw CodecError(std::string(what) + " envelope has " + std::to_string(env.size()) + " items, expected " +
                     std::to_string(size));
  }
}

// The details are moved out of env, so env must not be used afterwards. A null message reads as
// empty text.
ChannelError readError(Value& env) {
  expectSize(env, 4, "error");
  if (!env[1].is_string()) throw CodecError("error code is not a text");
  if (!env[2].is_string() && !env[2].is_null()) throw CodecError("error message is not a text");
  std::string message = env[2].is_string() ? env[2].get<std::string>() : std::string();
  return ChannelError(env[1].get<std::string>(), std::move(message), std::move(env[3]));
}

}  // namespace

Bytes encodeMethodCall(std::string method, Value arguments) {
  Value env = Value::array();
  env.push_back(std::move(method));
  env.push_back(std::move(arguments));
  return encodeValue(env);
}

MethodCall decodeMethodCall(std::span<const std::uint8_t> bytes) {
  Value env = decodeValue(bytes);
  // For example, ["ping", null] decodes to method ping with null arguments, while ["ping"] throws.
  if (!env.is_array() || env.size() != 2)
    throw CodecError("method call is not a list of method and arguments");
  if (!env[0].is_string()) throw CodecError("method name is not a text");
  return MethodCall{env[0].get<std::string>(), std::move(env[1])};
}

Bytes encodeResponse(MethodResponse response) {
  switch (response.kind()) {
    case MethodResponse::Kind::success: {
      Value env = envelope(kSuccess);
      env.push_back(response.takeValue());
      return encodeValue(env);
    }
    case MethodResponse::Kind::error:
      return encodeValue(errorEnvelope(response.error()));
    case MethodResponse::Kind::notImplemented:
      break;
  }
  return encodeValue(envelope(kNotImplemented));
}

MethodResponse decodeResponse(std::span<const std::uint8_t> bytes) {
  // An empty reply, which the in-process messenger sends when no handler is registered, means not
  // implemented rather than malformed.
  if (bytes.empty()) return MethodResponse::notImplemented();
  Value env = decodeValue(bytes);
  switch (readTag(env)) {
    case kSuccess:
      expectSize(env, 2, "success");
      return MethodResponse::success(std::move(env[1]));
    case kError:
      return MethodResponse::error(readError(env));
    case kNotImplemented:
      expectSize(env, 1, "not-implemented");
      return MethodResponse::notImplemented();
    default:
      // Tags that belong only to stream messages also end up here, so kEndOfStream is refused as a
      // reply.
      throw CodecError("unknown reply tag " + env[0].dump());
  }
}

Bytes encodeStreamMessage(StreamMessage message) {
  switch (message.kind()) {
    case StreamMessage::Kind::event: {
      Value env = envelope(kSuccess);
      env.push_back(message.takeValue());
      return encodeValue(env);
    }
    case StreamMessage::Kind::error:
      return encodeValue(errorEnvelope(message.error()));
    case StreamMessage::Kind::endOfStream:
      break;
  }
  return encodeValue(envelope(kEndOfStream));
}

// Unlike decodeResponse, this treats empty bytes as an error, because decodeValue throws on them.
StreamMessage decodeStreamMessage(std::span<const std::uint8_t> bytes) {
  Value env = decodeValue(bytes);
  switch (readTag(env)) {
    case kSuccess:
      expectSize(env, 2, "event");
      return StreamMessage::event(std::move(env[1]));
    case kError:
      return StreamMessage::error(readError(env));
    case kEndOfStream:
      expectSize(env, 1, "end-of-stream");
      return StreamMessage::endOfStream();
    default:
      // kNotImplemented is refused as a stream message.
      throw CodecError("unknown stream message tag " + env[0].dump());
  }
}

}  // namespace movaro::channels
