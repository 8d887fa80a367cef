#pragma once

#include <optional>

#include "channels/channel_error.h"
#include "channels/value.h"

namespace movaro::channels {

// How one call was answered: success(value), error(code, message, details) or
// not-implemented.
class MethodResponse {
 public:
  enum class Kind { success, error, notImplemented };

  static MethodResponse success(Value value = nullptr);
  static MethodResponse error(ChannelError error);
  static MethodResponse notImplemented();

  Kind kind() const { return kind_; }
  bool isSuccess() const { return kind_ == Kind::success; }
  bool isError() const { return kind_ == Kind::error; }
  bool isNotImplemented() const { return kind_ == Kind::notImplemented; }

  // The success value; null for the other kinds.
  const Value& value() const { return value_; }
  Value takeValue() { return std::move(value_); }
  // Only for Kind::error.
  const ChannelError& error() const { return *error_; }

  friend bool operator==(const MethodResponse&, const MethodResponse&) = default;

 private:
  explicit MethodResponse(Kind kind) : kind_(kind) {}

  Kind kind_;
  Value value_;
  std::optional<ChannelError> error_;
};

}  // namespace movaro::channels
