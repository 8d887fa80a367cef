/*
 * Implements ScriptedPeer, which serves the native side at the byte level. The constructor
 * installs one handler per channel. onMessage decodes and records each call, looks up the script
 * by channel and method, and replies according to the answer kind, keeping the reply unused for
 * never answers. serveEvents stores the sink the app listens on, and sendEvent and sendEventError
 * push through it. callApp invokes the app and collects its responses. The destructor removes
 * every handler it installed.
 */
#include "scripted_peer.h"

#include "channels/channel_error.h"
#include "channels/method_channel.h"
#include "channels/method_codec.h"

namespace movaro::test_support {

std::string PeerAnswer::describe() const {
  switch (kind) {
    case Kind::success:
      // An indent of -1 keeps the dump on one line, and the replace handler stops invalid UTF-8 in
      // the value from throwing while describing it.
      return "success(" + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
    case Kind::error:
      return "error(" + code + ", " + message + ")";
    case Kind::notImplemented:
      return "notImplemented";
    case Kind::never:
      return "never";
    case Kind::garbage:
      return "garbage";
  }
  // Reached only for a value outside the enum's five kinds.
  return "?";
}

ScriptedPeer::ScriptedPeer(channels::BinaryMessenger& native, std::vector<std::string> channels)
    : native_(native), channels_(std::move(channels)) {
  for (const std::string& channel : channels_) {
    // The handler captures this, so the destructor must clear it before the peer is gone.
    native_.setMessageHandler(channel, [this, channel](channels::Bytes message, channels::BinaryReply reply) {
      onMessage(channel, std::move(message), std::move(reply));
    });
  }
}

ScriptedPeer::~ScriptedPeer() {
  for (const std::string& channel : channels_) native_.setMessageHandler(channel, {});
  // The event handler is cleared even if serveEvents was never called.
  channels::EventChannel(native_, "bridge/events").setStreamHandler({});
}

void ScriptedPeer::script(const std::string& channel, const std::string& method, PeerAnswer answer) {
  // A later script for the same channel and method replaces the earlier one.
  script_[{channel, method}] = std::move(answer);
}

std::vector<PeerCall> ScriptedPeer::callsOf(const std::string& method) const {
  std::vector<PeerCall> found;
  for (const PeerCall& call : calls_) {
    if (call.call.method == method) found.push_back(call);
  }
  return found;
}

void ScriptedPeer::onMessage(const std::string& channel, channels::Bytes message,
                             channels::BinaryReply reply) {
  channels::MethodCall call = channels::decodeMethodCall(message);
  // The call is recorded before the lookup, so unscripted calls still show in calls().
  calls_.push_back({channel, call});
  const auto found = script_.find({channel, call.method});
  // A method without a script is answered not-implemented.
  if (found == script_.end()) {
    reply(channels::encodeResponse(channels::MethodResponse::notImplemented()));
    return;
  }
  const PeerAnswer& answer = found->second;
  switch (answer.kind) {
    case PeerAnswer::Kind::success:
      reply(channels::encodeResponse(channels::MethodResponse::success(answer.value)));
      break;
    case PeerAnswer::Kind::error:
      reply(channels::encodeResponse(channels::MethodResponse::error(
          channels::ChannelError(answer.code, answer.message, answer.value))));
      break;
    case PeerAnswer::Kind::notImplemented:
      reply(channels::encodeResponse(channels::MethodResponse::notImplemented()));
      break;
    case PeerAnswer::Kind::never:
      // The reply is kept but never invoked, so the caller waits forever; pendingAnswers counts
      // these replies.
      held_.push_back(std::move(reply));
      break;
    case PeerAnswer::Kind::garbage:
      // Fixed raw bytes that are not an encoded response.
      reply(channels::Bytes{0xff, 0x00, 0x13, 0x37});
      break;
  }
}

void ScriptedPeer::serveEvents() {
  channels::StreamHandler handler;
  handler.onListen = [this](const channels::Value&, channels::EventSink sink) {
    ++listens_;
    // Each listen replaces the stored sink.
    sink_ = std::make_unique<channels::EventSink>(sink);
  };
  // A cancel is only counted; the stored sink is kept.
  handler.onCancel = [this](const channels::Value&) { ++cancels_; };
  channels::EventChannel(native_, "bridge/events").setStreamHandler(std::move(handler));
}

bool ScriptedPeer::eventSinkActive() const {
  // False before any listen has happened.
  return sink_ && sink_->active();
}

void ScriptedPeer::sendEvent(channels::Value event) {
  // Before a listen, events are silently dropped.
  if (sink_) sink_->success(std::move(event));
}

void ScriptedPeer::sendEventError(std::string code, std::string message) {
  if (sink_) sink_->error(std::move(code), std::move(message));
}

void ScriptedPeer::callApp(const std::string& channel, const std::string& method, channels::Value argument) {
  channels::MethodChannel(native_, channel)
      .invoke(method, std::move(argument),
              [this](channels::MethodResponse response) { responses.push_back(std::move(response)); });
}

}  // namespace movaro::test_support
