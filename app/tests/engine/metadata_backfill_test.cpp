/*
 * Tests MetadataBackfill, which tracks the auto-updating sources still needing a refetch after
 * begin is given an older fetch revision. Once each source is done, removed or switched to manual,
 * it writes the next revision to the StateStore. MemoryStateStore keeps the state in memory,
 * counts writes and can be made to throw. The tests cover step-by-step progress, finishing at once
 * when nothing needs refetching, never starting at the current revision, and a failing revision
 * write.
 */
#include "core/engine/metadata_backfill.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/model/persisted_state.h"
#include "core/storage/state_store.h"
#include "storage/recording_log.h"
#include "support/run_until_done.h"

namespace movaro {
namespace {

using test_support::runUntilDone;
using testing_fakes::RecordingLog;

class MemoryStateStore final : public StateStore {
 public:
  QCoro::Task<StateLoadResult> load() override { co_return StateLoadResult{}; }
  // Throwing before the transform leaves both state and writes untouched, which the failed-write
  // test checks.
  QCoro::Task<PersistedState> update(Transform transform) override {
    if (failWrites) throw StateError("disk full");
    state = transform(state);
    ++writes;
    PersistedState written = state;  // a copy: GCC 12 moves from a member named in co_return
    co_return written;
  }
  QCoro::Task<> settled() override { co_return; }
  bool writesDisabled() const override { return false; }
  Registration earlierStates(std::function<void(const EarlierStateNews&)>) override { return {}; }

  // Starting at revision 1 lets a finished backfill show up as the step to 2.
  PersistedState state{.subscriptionFetchRevision = 1};
  bool failWrites = false;
  int writes = 0;
};

SubscriptionSource source(const char* id, bool autoUpdate) {
  SubscriptionSource s;
  s.id = QString::fromUtf8(id);
  s.autoUpdate = autoUpdate;
  return s;
}

TEST(MetadataBackfill, PendingUntilEverySourceIsDoneRemovedOrManual) {
  MemoryStateStore store;
  RecordingLog log;
  MetadataBackfill backfill(store, log);
  // Three auto-updating sources and one manual one; the start line logs 3, so the manual source is
  // not counted.
  QList<SubscriptionSource> sources = {source("a", true), source("b", true), source("c", true), source("m", false)};
  runUntilDone(backfill.begin(1, sources));
  EXPECT_TRUE(backfill.active());
  EXPECT_TRUE(backfill.needs(sources[0]));
  EXPECT_FALSE(backfill.needs(sources[3]));  // manual update: never refreshed for the backfill

  backfill.markDone(QStringLiteral("a"));
  EXPECT_FALSE(backfill.needs(sources[0]));
  // With b and c still pending, maybeFinish keeps the backfill active.
  runUntilDone(backfill.maybeFinish(sources));
  EXPECT_TRUE(backfill.active());

  sources.removeAt(1);              // b removed
  sources[1].autoUpdate = false;    // c switched to manual
  EXPECT_FALSE(backfill.needs(sources[1]));
  // With b gone and c manual nothing is pending, so this writes revision 2 and logs the done line.
  runUntilDone(backfill.maybeFinish(sources));
  EXPECT_FALSE(backfill.active());
  EXPECT_EQ(store.state.subscriptionFetchRevision, 2);
  EXPECT_EQ(log.messages(LogLevel::info), (QStringList{QStringLiteral("metadata backfill: 3 subscription(s)"),
                                                        QStringLiteral("metadata backfill done")}));
}

TEST(MetadataBackfill, NothingToRefetchFinishesAtStartAndCurrentRevisionNeverStarts) {
  MemoryStateStore store;
  RecordingLog log;
  MetadataBackfill backfill(store, log);
  // A lone manual source leaves nothing to refetch, so begin finishes straight away and writes
  // revision 2.
  runUntilDone(backfill.begin(1, {source("m", false)}));
  EXPECT_FALSE(backfill.active());
  EXPECT_EQ(store.state.subscriptionFetchRevision, 2);

  MetadataBackfill current(store, log);
  // Given revision 2 the backfill never starts and writes nothing; writes stays at the 1 from the
  // first backfill.
  runUntilDone(current.begin(2, {source("a", true)}));
  EXPECT_FALSE(current.active());
  EXPECT_FALSE(current.needs(source("a", true)));
  EXPECT_EQ(store.writes, 1);
}

TEST(MetadataBackfill, FailedRevisionWriteIsLoggedAndLeavesTheOldRevision) {
  MemoryStateStore store;
  store.failWrites = true;
  RecordingLog log;
  MetadataBackfill backfill(store, log);
  // The thrown StateError is caught and logged as a warning; the backfill ends inactive and the
  // revision stays at 1.
  runUntilDone(backfill.begin(1, {}));
  EXPECT_FALSE(backfill.active());
  EXPECT_EQ(store.state.subscriptionFetchRevision, 1);
  EXPECT_EQ(log.messages(LogLevel::warn),
            QStringList{QStringLiteral("metadata backfill: write revision failed: disk full")});
}

}  // namespace
}  // namespace movaro
