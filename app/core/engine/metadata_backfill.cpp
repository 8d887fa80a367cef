/*
 * Tracks the one-time refresh of auto-updating subscriptions after an older fetch revision was
 * loaded. begin fills the pending set. The refresher asks needs and calls markDone for each
 * source. maybeFinish or finish ends the run by writing the current revision through StateStore.
 */
#include "core/engine/metadata_backfill.h"

#include <exception>

#include "core/async/detach.h"
#include "core/async/settle.h"
#include "core/diag/diagnostic_log.h"
#include "core/model/persisted_state.h"
#include "core/storage/state_store.h"

namespace movaro {
namespace {
const QString kTag = QStringLiteral("engine");
}

MetadataBackfill::MetadataBackfill(StateStore& store, DiagnosticLog& log) : store_(store), log_(log) {}

QCoro::Task<> MetadataBackfill::begin(int revision, const QList<SubscriptionSource>& sources) {
  // At the current revision pending_ stays empty, so active() and needs() stay false.
  if (revision >= PersistedState::kCurrentFetchRevision) co_return;
  QSet<QString> pending;
  for (const SubscriptionSource& source : sources) {
    if (source.autoUpdate) pending.insert(source.id);
  }
  log_.info(kTag, QStringLiteral("metadata backfill: ") + QString::number(pending.size()) +
                      QStringLiteral(" subscription(s)"));
  const bool empty = pending.isEmpty();
  pending_ = std::move(pending);
  // With no auto-updating source, the revision is written straight away.
  if (empty) {
    auto task = finish();
    co_await std::move(task);
  }
}

bool MetadataBackfill::needs(const SubscriptionSource& source) const {
  return pending_ && source.autoUpdate && pending_->contains(source.id) && !done_.contains(source.id);
}

QCoro::Task<> MetadataBackfill::maybeFinish(const QList<SubscriptionSource>& current) {
  if (!pending_) co_return;
  for (const QString& id : *pending_) {
    if (done_.contains(id)) continue;
    bool stillWanted = false;
    for (const SubscriptionSource& source : current) {
      // A source missing from `current` counts as not wanted, as does one switched to manual; e.g.
      // pending {a, b}, done {a}, b manual: finish runs.
      if (source.id == id) stillWanted = source.autoUpdate;
    }
    if (stillWanted) co_return;
  }
  auto task = finish();
  co_await std::move(task);
}

QCoro::Task<> MetadataBackfill::finish() {
  if (!pending_) co_return;
  // Cleared before the await, so a second finish returns early and cannot write twice; a failed
  // write is only logged, not retried.
  pending_.reset();
  auto task = store_.update([](const PersistedState& state) {
    PersistedState next = state;
    next.subscriptionFetchRevision = PersistedState::kCurrentFetchRevision;
    return next;
  });
  const std::exception_ptr failure = (co_await settle(std::move(task))).error;
  if (failure) {
    log_.warn(kTag, QStringLiteral("metadata backfill: write revision failed: ") + describeException(failure));
  } else {
    log_.info(kTag, QStringLiteral("metadata backfill done"));
  }
}

}  // namespace movaro
