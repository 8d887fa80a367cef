/*
 * Returns the build's version constant as a plain C string.
 */
#include "app_library.h"

#include "app_version.h"

namespace movaro {

const char* appLibraryVersion() { return kAppVersion; }

}  // namespace movaro
