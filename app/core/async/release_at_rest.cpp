/*
 * Debounces memory release on the scheduler; an empty release function falls back to
 * releaseFreedMemory.
 */
#include "core/async/release_at_rest.h"

#include <utility>

#include "core/async/memory_release.h"
#include "core/async/scheduler.h"

namespace movaro {

ReleaseAtRest::ReleaseAtRest(Scheduler& scheduler, Duration wait, std::function<void()> release)
    : scheduler_(scheduler), wait_(wait), release_(release ? std::move(release) : std::function<void()>(&releaseFreedMemory)) {}

void ReleaseAtRest::note() {
  // The move assignment cancels any pending timer, so a burst of notes yields one release.
  timer_ = scheduler_.singleShot(wait_, [this] {
    ++releases_;
    release_();
  });
}

}  // namespace movaro
