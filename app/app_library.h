#pragma once

namespace movaro {

// The version of App this library was built as; the native shell reads it at start.
const char* appLibraryVersion();

}  // namespace movaro
