/*
 * Named constructors for the three kinds of StreamMessage: an event carries a value, an error
 * carries a ChannelError, and end-of-stream carries neither.
 */
#include "channels/stream_message.h"

namespace movaro::channels {

StreamMessage StreamMessage::event(Value value) {
  StreamMessage m(Kind::event);
  m.value_ = std::move(value);
  return m;
}

StreamMessage StreamMessage::error(ChannelError error) {
  StreamMessage m(Kind::error);
  m.error_ = std::move(error);
  return m;
}

StreamMessage StreamMessage::endOfStream() {
  return StreamMessage(Kind::endOfStream);
}

}  // namespace movaro::channels
