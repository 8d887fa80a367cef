/*
 * Declares the state that all MethodResult copies for one call share. Copying is deleted, so only
 * the one shared object can answer from its destructor.
 */
#pragma once

#include <string>

#include "channels/binary_messenger.h"
#include "channels/method_response.h"

namespace movaro::channels::detail {

// Shared by the copies of one MethodResult.
struct ResultState {
  ResultState(BinaryReply reply, std::string channel, std::string method);
  ~ResultState();
  ResultState(const ResultState&) = delete;
  ResultState& operator=(const ResultState&) = delete;

  void answer(MethodResponse response);

  BinaryReply reply;
  std::string channel;
  std::string method;
  bool answered = false;
};

}  // namespace movaro::channels::detail
