/*
 * Builds ChannelError's what() as the code alone when the message is empty, otherwise as "code:
 * message"; for example ("no_answer", "late") gives "no_answer: late".
 */
#include "channels/channel_error.h"

namespace movaro::channels {

ChannelError::ChannelError(std::string code, std::string message, Value details)
    : std::runtime_error(message.empty() ? code : code + ": " + message),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {}

NotImplementedError::NotImplementedError(const std::string& channel, const std::string& method)
    : std::runtime_error("no implementation of method " + method + " on channel " + channel) {}

}  // namespace movaro::channels
