#pragma once

#include <stdexcept>
#include <string>

#include "channels/value.h"

namespace movaro::channels {

// A call or stream answered with error(code, message, details).
class ChannelError : public std::runtime_error {
 public:
  explicit ChannelError(std::string code, std::string message = {}, Value details = nullptr);

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const Value& details() const { return details_; }

  friend bool operator==(const ChannelError& a, const ChannelError& b) {
    return a.code_ == b.code_ && a.message_ == b.message_ && a.details_ == b.details_;
  }

 private:
  std::string code_;
  std::string message_;
  Value details_;
};

// The other side has no handler for the channel, or its handler does not know
// the method. A call handler may also throw it to answer not-implemented.
class NotImplementedError : public std::runtime_error {
 public:
  explicit NotImplementedError(const std::string& text) : std::runtime_error(text) {}
  NotImplementedError(const std::string& channel, const std::string& method);
};

// Error codes this library itself answers with.
namespace error_code {
inline constexpr const char* kMalformedCall = "malformed_call";
inline constexpr const char* kMalformedReply = "malformed_reply";
inline constexpr const char* kMalformedEvent = "malformed_event";
inline constexpr const char* kEncodeFailed = "encode_failed";
inline constexpr const char* kHandlerFailed = "handler_failed";
inline constexpr const char* kNoAnswer = "no_answer";
inline constexpr const char* kNoStreamHandler = "no_stream_handler";
inline constexpr const char* kNoActiveStream = "no_active_stream";
}  // namespace error_code

}  // namespace movaro::channels
