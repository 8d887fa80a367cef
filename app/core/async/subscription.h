#pragma once

#include "core/async/registration.h"

namespace movaro {

// Former name of Registration, kept until its users have moved over: the screens have a
// record of this name.
using Subscription = Registration;

}  // namespace movaro
