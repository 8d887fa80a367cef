#pragma once

#include <cstddef>

namespace movaro::helper {

// A start's configuration runs to megabytes and is parsed and written more than once; glibc keeps
// what that frees resident in the arena of the connection's thread. Both do nothing where the
// allocator is not glibc's.

// Requests or replies at least this long are followed by releaseFreedMemory.
inline constexpr std::size_t kLargeRequestBytes = 64 * 1024;

// One arena for all threads: connection threads come and go, and each would keep one of its own.
// Called before any thread starts.
void limitMallocArenas();

// Hands the free pages of the heap back to the system. Walks the free lists, so it follows large
// requests only, never the once-a-second status reads.
void releaseFreedMemory();

}  // namespace movaro::helper
