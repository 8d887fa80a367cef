#pragma once

#include <functional>
#include <string>

#include <QCoro/QCoroTask>

#include "channels/method_call.h"
#include "channels/method_response.h"
#include "channels/method_result.h"
#include "channels/value.h"

namespace movaro::channels {

class BinaryMessenger;

// A named channel of method calls over one side's messenger. Either side may
// call and either side may handle. The object is a light handle: copies talk
// over the same messenger, which must outlive them and their handlers.
class MethodChannel {
 public:
  using CallHandler = std::function<void(const MethodCall& call, MethodResult result)>;
  using ResponseCallback = std::function<void(MethodResponse response)>;

  MethodChannel(BinaryMessenger& messenger, std::string name);

  const std::string& name() const { return name_; }

  // Sends the call; `onResponse` (may be empty) receives the answer later on the
  // event loop. Arguments that cannot be encoded give error("encode_failed"),
  // unreadable answers error("malformed_reply"), a side without handler
  // not-implemented.
  void invoke(std::string method, Value arguments = nullptr, ResponseCallback onResponse = {}) const;

  // The same as a coroutine: the success value, or throws ChannelError, or
  // NotImplementedError.
  QCoro::Task<Value> invokeAsync(std::string method, Value arguments = nullptr) const;

  // Installs the handler of incoming calls; an empty handler removes it (calls
  // are then answered not-implemented). The handler answers through `result`,
  // now or later. If it throws before answering, ChannelError becomes that
  // error, NotImplementedError not-implemented, anything else
  // error("handler_failed", what()). Unreadable calls are answered
  // error("malformed_call") without reaching the handler.
  void setMethodCallHandler(CallHandler handler) const;

 private:
  BinaryMessenger* messenger_;
  std::string name_;
};

}  // namespace movaro::channels
