#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "channels/binary_messenger.h"
#include "channels/event_channel.h"
#include "channels/method_call.h"
#include "channels/method_response.h"
#include "channels/value.h"

namespace movaro::test_support {

// How the native side answers one call.
struct PeerAnswer {
  enum class Kind { success, error, notImplemented, never, garbage };
  Kind kind = Kind::success;
  channels::Value value{};  // success value, or the error's details
  std::string code{};
  std::string message{};

  static PeerAnswer ok(channels::Value value) { return {Kind::success, std::move(value), {}, {}}; }
  static PeerAnswer error(std::string code, std::string message = {}, channels::Value details = nullptr) {
    return {Kind::error, std::move(details), std::move(code), std::move(message)};
  }
  static PeerAnswer notImplemented() { return {Kind::notImplemented, nullptr, {}, {}}; }
  static PeerAnswer never() { return {Kind::never, nullptr, {}, {}}; }
  // Bytes that are no encoded answer at all.
  static PeerAnswer garbage() { return {Kind::garbage, nullptr, {}, {}}; }

  std::string describe() const;
};

struct PeerCall {
  std::string channel;
  channels::MethodCall call;
};

// A stand-in for the native side on MessengerPair::native(): answers the method channels from a
// script at the byte level (so that it can also answer with undecodable bytes), records every
// call, serves bridge/events, and makes the native side's calls into App.
class ScriptedPeer {
 public:
  // Serves these method channels; a method without a script is answered not-implemented.
  ScriptedPeer(channels::BinaryMessenger& native, std::vector<std::string> channels);
  ~ScriptedPeer();

  void script(const std::string& channel, const std::string& method, PeerAnswer answer);
  const std::vector<PeerCall>& calls() const { return calls_; }
  std::vector<PeerCall> callsOf(const std::string& method) const;
  void clearCalls() { calls_.clear(); }
  // Calls left unanswered by a never answer.
  int pendingAnswers() const { return static_cast<int>(held_.size()); }

  // bridge/events
  void serveEvents();
  int listens() const { return listens_; }
  int cancels() const { return cancels_; }
  bool eventSinkActive() const;
  void sendEvent(channels::Value event);
  void sendEventError(std::string code, std::string message);

  // A call from the native side into App; the answer lands in `responses`.
  void callApp(const std::string& channel, const std::string& method, channels::Value argument = nullptr);
  std::vector<channels::MethodResponse> responses;

 private:
  void onMessage(const std::string& channel, channels::Bytes message, channels::BinaryReply reply);

  channels::BinaryMessenger& native_;
  std::vector<std::string> channels_;
  std::map<std::pair<std::string, std::string>, PeerAnswer> script_;
  std::vector<PeerCall> calls_;
  std::vector<channels::BinaryReply> held_;
  int listens_ = 0;
  int cancels_ = 0;
  std::unique_ptr<channels::EventSink> sink_;
};

}  // namespace movaro::test_support
