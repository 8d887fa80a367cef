#pragma once

#include <functional>
#include <string>

#include "channels/value.h"

namespace movaro::channels {

// Answers one message; called at most once. Empty bytes mean "no handler".
using BinaryReply = std::function<void(Bytes reply)>;
using BinaryMessageHandler = std::function<void(Bytes message, BinaryReply reply)>;

// One side of the seam. Both directions are asynchronous: a sent message reaches
// the other side's handler later on the event loop, and its reply comes back
// later too, never inside the call that sent or answered it. Used from the
// thread of the event loop only.
class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // `onReply` may be empty when no answer is wanted.
  virtual void send(const std::string& channel, Bytes message, BinaryReply onReply = {}) = 0;

  // Replaces the handler of `channel` on this side; an empty handler removes it.
  virtual void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

}  // namespace movaro::channels
