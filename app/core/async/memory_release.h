#pragma once

#include <cstddef>

namespace movaro {

// glibc keeps what a thread frees in that thread's arena, resident, until it is trimmed: after a
// large one-off job (parsing a big subscription, building a configuration) that is several times
// the memory the results keep. These do nothing where the allocator is not glibc's.

// Hands free pages of every arena back to the system. Costs a walk over the free lists and, for
// every page given back, a fault when it is used again, so it belongs after large work, never on a
// timer.
void releaseFreedMemory();

// Bytes the arenas hold free, whether or not their pages are still resident; 0 elsewhere.
std::size_t freedMemoryHeld();

// Handing pages back and faulting them in again for the next job costs more than a few
// megabytes are worth: work that added less than `kFreedMemoryGrowthKept` to what the arenas hold
// free keeps it, as long as they hold no more than `kFreedMemoryKept` in all.
inline constexpr std::size_t kFreedMemoryGrowthKept = std::size_t{4} << 20;
inline constexpr std::size_t kFreedMemoryKept = std::size_t{16} << 20;

// Whether work that began with `heldBefore` bytes free and left `heldAfter` should be followed by
// releaseFreedMemory.
bool worthReleasing(std::size_t heldBefore, std::size_t heldAfter);

// releaseFreedMemory when worthReleasing says so for what the arenas hold now; true when it did.
bool releaseFreedMemoryAfter(std::size_t heldBefore);

// Leaves one arena, so that worker threads share the main thread's instead of growing their own.
// Takes effect for threads that allocate for the first time after the call.
void limitMallocArenas();

}  // namespace movaro
