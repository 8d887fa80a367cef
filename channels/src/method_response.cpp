/*
 * Named constructors for the three kinds of MethodResponse. Only the chosen kind gets its value or
 * error filled in; the other member keeps its default.
 */
#include "channels/method_response.h"

namespace movaro::channels {

MethodResponse MethodResponse::success(Value value) {
  MethodResponse r(Kind::success);
  r.value_ = std::move(value);
  return r;
}

MethodResponse MethodResponse::error(ChannelError error) {
  MethodResponse r(Kind::error);
  r.error_ = std::move(error);
  return r;
}

MethodResponse MethodResponse::notImplemented() {
  return MethodResponse(Kind::notImplemented);
}

}  // namespace movaro::channels
