#pragma once

namespace movaro {

// glibc keeps what a thread frees in that thread's arena, resident, until it is trimmed: after a
// large one-off job (parsing a big subscription, building a configuration) that is several times
// the memory the results keep. Both do nothing where the allocator is not glibc's.

// Hands free pages of every arena back to the system. Costs a walk over the free lists, so it
// belongs after large work, never on a timer.
void releaseFreedMemory();

// Caps the number of arenas, so that worker threads share a few instead of each growing its
// own. Takes effect for threads that allocate for the first time after the call.
void limitMallocArenas();

}  // namespace movaro
