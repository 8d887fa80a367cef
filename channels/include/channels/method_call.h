#pragma once

#include <string>

#include "channels/value.h"

namespace movaro::channels {

struct MethodCall {
  std::string method;
  Value arguments;  // null when the caller sent none

  friend bool operator==(const MethodCall&, const MethodCall&) = default;
};

}  // namespace movaro::channels
