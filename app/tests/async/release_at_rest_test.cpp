/*
 * Drives ReleaseAtRest with a FakeScheduler. Each note starts or restarts the wait, and the
 * callback runs once when the wait passes with no further note. Destroying the object drops its
 * pending timer.
 */
#include "core/async/release_at_rest.h"

#include <optional>

#include <gtest/gtest.h>

#include "core/async/fake_scheduler.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;

TEST(ReleaseAtRest, ReleasesOnceTheWaitAfterTheLastNote) {
  FakeScheduler scheduler;
  int released = 0;
  ReleaseAtRest rest(scheduler, 10s, [&] { ++released; });
  EXPECT_FALSE(rest.pending());
  scheduler.advance(1min);
  EXPECT_EQ(released, 0) << "nothing to release before any work";

  rest.note();
  scheduler.advance(6s);
  rest.note();  // more work: the wait starts again
  // The wait is counted from the second note at 6s: at 16s less a microsecond nothing has run, and
  // at 16s exactly the release happens.
  scheduler.advance(10s - 1us);
  EXPECT_EQ(released, 0);
  EXPECT_TRUE(rest.pending());
  scheduler.advance(1us);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(rest.releases(), 1);
  EXPECT_FALSE(rest.pending());
  scheduler.advance(10min);
  EXPECT_EQ(released, 1) << "one release per burst, never on a timer";

  rest.note();
  scheduler.advance(10s);
  EXPECT_EQ(released, 2);
  EXPECT_EQ(rest.releases(), 2);
}

TEST(ReleaseAtRest, NoReleaseAfterItsOwnerIsGone) {
  FakeScheduler scheduler;
  int released = 0;
  std::optional<ReleaseAtRest> rest(std::in_place, scheduler, 10s, [&] { ++released; });
  rest->note();
  // Reset while a note is pending: a timer count of zero shows that destruction cancelled the wait
  // instead of leaving it to fire.
  rest.reset();
  scheduler.advance(1min);
  EXPECT_EQ(released, 0);
  EXPECT_EQ(scheduler.pendingTimerCount(), 0);
}

}  // namespace
}  // namespace movaro
