#include "app_library.h"

namespace movaro {

const char* appLibraryVersion() { return "0.2.0"; }

}  // namespace movaro
