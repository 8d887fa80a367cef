#pragma once

#include <optional>

#include "channels/channel_error.h"
#include "channels/value.h"

namespace movaro::channels {

// One message of an event stream from the native side: an event, an error, or
// the end of the stream.
class StreamMessage {
 public:
  enum class Kind { event, error, endOfStream };

  static StreamMessage event(Value value);
  static StreamMessage error(ChannelError error);
  static StreamMessage endOfStream();

  Kind kind() const { return kind_; }
  const Value& value() const { return value_; }
  Value takeValue() { return std::move(value_); }
  // Only for Kind::error.
  const ChannelError& error() const { return *error_; }

  friend bool operator==(const StreamMessage&, const StreamMessage&) = default;

 private:
  explicit StreamMessage(Kind kind) : kind_(kind) {}

  Kind kind_;
  Value value_;
  std::optional<ChannelError> error_;
};

}  // namespace movaro::channels
