#pragma once

// Movaro resolves its fixed system paths and tool paths by the same rule as App: one module,
// relocated under the development root in development builds.
#include "platform/system_paths.h"

namespace movaro::runner {

using SystemPaths = movaro::SystemPaths;

}  // namespace movaro::runner
