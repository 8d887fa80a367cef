#pragma once

#include <memory>

#include "channels/binary_messenger.h"

namespace movaro::channels {

namespace detail {
class Endpoint;
}

// Two connected messengers in one process: what the App side sends reaches the
// native side's handlers and back. Deliveries are queued on the Qt event loop of
// the thread that built the pair. Messages still queued when the pair is
// destroyed are dropped.
class MessengerPair {
 public:
  MessengerPair();
  ~MessengerPair();
  MessengerPair(const MessengerPair&) = delete;
  MessengerPair& operator=(const MessengerPair&) = delete;

  BinaryMessenger& app();
  BinaryMessenger& native();

 private:
  std::unique_ptr<detail::Endpoint> app_;
  std::unique_ptr<detail::Endpoint> native_;
};

}  // namespace movaro::channels
