/*
 * Implements the answering side of a method call. Every MethodResult copy shares one ResultState,
 * which encodes the first answer and passes it to the messenger's reply. The state logs and
 * ignores any later answer, and answers with a kNoAnswer error if the last copy goes away
 * unanswered.
 */
#include "channels/method_result.h"

#include "channels/channel_error.h"
#include "channels/method_codec.h"
#include "channels/value_codec.h"
#include "channels_log.h"
#include "result_state.h"

namespace movaro::channels {
namespace detail {

ResultState::ResultState(BinaryReply reply, std::string channel, std::string method)
    : reply(std::move(reply)), channel(std::move(channel)), method(std::move(method)) {}

ResultState::~ResultState() {
  if (answered) return;
  qCWarning(lcChannels, "%s on %s was dropped without an answer", method.c_str(), channel.c_str());
  // A destructor must not throw, so any failure while sending the fallback answer is swallowed.
  try {
    answer(MethodResponse::error(ChannelError(
        error_code::kNoAnswer, "the handler of " + method + " dropped the call without answering")));
  } catch (...) {
  }
}

void ResultState::answer(MethodResponse response) {
  if (answered) {
    qCWarning(lcChannels, "second answer to %s on %s ignored", method.c_str(), channel.c_str());
    return;
  }
  // The flag is set before encoding and replying, so an answer given from inside the reply call
  // counts as a second answer.
  answered = true;
  Bytes bytes;
  try {
    bytes = encodeResponse(std::move(response));
  } catch (const CodecError& e) {
    qCWarning(lcChannels, "answer to %s on %s cannot be encoded: %s", method.c_str(), channel.c_str(),
              e.what());
    // If the response cannot be encoded, a kEncodeFailed error is sent instead, so the caller
    // still gets an answer.
    bytes = encodeResponse(MethodResponse::error(ChannelError(error_code::kEncodeFailed, e.what())));
  }
  reply(std::move(bytes));
}

}  // namespace detail

MethodResult::MethodResult(std::shared_ptr<detail::ResultState> state) : state_(std::move(state)) {}

void MethodResult::success(Value value) const {
  state_->answer(MethodResponse::success(std::move(value)));
}

void MethodResult::error(std::string code, std::string message, Value details) const {
  state_->answer(
      MethodResponse::error(ChannelError(std::move(code), std::move(message), std::move(details))));
}

void MethodResult::error(const ChannelError& error) const {
  state_->answer(MethodResponse::error(error));
}

void MethodResult::notImplemented() const {
  state_->answer(MethodResponse::notImplemented());
}

bool MethodResult::answered() const {
  return state_->answered;
}

}  // namespace movaro::channels
