#include "core/async/memory_release.h"

#include <cstdlib>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace movaro {

void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::size_t freedMemoryHeld() {
#if defined(__GLIBC__)
  return mallinfo2().fordblks;
#else
  return 0;
#endif
}

bool worthReleasing(std::size_t heldBefore, std::size_t heldAfter) {
  return heldAfter > kFreedMemoryKept || (heldAfter > heldBefore && heldAfter - heldBefore > kFreedMemoryGrowthKept);
}

bool releaseFreedMemoryAfter(std::size_t heldBefore) {
  // Elsewhere nothing is held, so nothing is worth releasing.
  if (!worthReleasing(heldBefore, freedMemoryHeld())) return false;
  releaseFreedMemory();
  return true;
}

void limitMallocArenas() {
#if defined(__GLIBC__)
  // One arena for all threads: the work off the loop is a few jobs at a time, and what a job frees
  // is reused by the loop instead of staying resident in an arena of the workers.
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace movaro
