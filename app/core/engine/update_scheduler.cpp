/*
 * Runs passes that refresh subscriptions which are due or still need a backfill, one after
 * another. start runs only once; it arms the optional periodic timer and makes a launch check.
 * Foreground and timer checks join the running pass through a shared future. A pass reads sources
 * and refresh state through the ports and only logs refresh failures.
 */
#include "core/engine/update_scheduler.h"

#include <exception>
#include <utility>

#include "core/async/detach.h"
#include "core/async/settle.h"
#include "core/diag/diagnostic_log.h"

namespace movaro {
namespace {

const QString kTag = QStringLiteral("update");

bool hasSource(const QList<SubscriptionSource>& sources, const QString& id) {
  for (const SubscriptionSource& source : sources) {
    if (source.id == id) return true;
  }
  return false;
}

}  // namespace

bool isAutoUpdateDue(bool autoUpdate, int frequencyHours, std::optional<Instant> lastRefreshedAt, Instant now) {
  if (!autoUpdate) return false;
  if (!lastRefreshedAt) return true;
  if (now < *lastRefreshedAt) return true;
  const std::int64_t elapsed = now.microsSinceEpoch() - lastRefreshedAt->microsSinceEpoch();
  // The frequency is widened to 64 bits before scaling to microseconds; e.g. 6 hours needs
  // 21,600,000,000 elapsed, so 5 h 59 min is not due.
  return elapsed >= std::int64_t{frequencyHours} * 3'600'000'000;
}

DefaultUpdateScheduler::DefaultUpdateScheduler(std::optional<Scheduler::Duration> period, UpdateSchedulerPorts ports,
                                               DiagnosticLog& log, Scheduler& scheduler)
    : period_(period), ports_(std::move(ports)), log_(log), scheduler_(scheduler) {}

void DefaultUpdateScheduler::start() {
  if (started_) return;
  started_ = true;
  if (period_) timer_ = scheduler_.periodic(*period_, [this] { check(QStringLiteral("periodic")); });
  check(QStringLiteral("launch"));
}

void DefaultUpdateScheduler::onForeground() { check(QStringLiteral("foreground")); }

SharedFuture<void> DefaultUpdateScheduler::check(QString reason) {
  if (pass_) return *pass_;
  const std::uint64_t number = ++passNumber_;
  SharedFuture<void> future = SharedFuture<void>::fromTask(runPass(std::move(reason), number));
  // A pass with nothing due has already ended here.
  if (!future.isReady()) pass_ = future;
  return future;
}

QCoro::Task<> DefaultUpdateScheduler::runPass(QString reason, std::uint64_t number) {
  const Instant now = scheduler_.now();
  const QSet<QString> refreshingAtStart = ports_.refreshing();
  QStringList due;
  for (const SubscriptionSource& source : ports_.sources()) {
    // Sources already refreshing when the pass starts are left to that refresh.
    if (refreshingAtStart.contains(source.id)) continue;
    if (isAutoUpdateDue(source.autoUpdate, source.frequencyHours, source.lastRefreshedAt, now) ||
        ports_.needsBackfill(source)) {
      due.append(source.id);
    }
  }
  if (!due.isEmpty()) {
    log_.info(kTag, reason + QStringLiteral(": ") + QString::number(due.size()) + QStringLiteral(" subscription(s) due"));
    for (const QString& id : due) {
      // Rechecked before each refresh, since an earlier await may have let the source be removed
      // or start refreshing.
      if (!hasSource(ports_.sources(), id) || ports_.refreshing().contains(id)) continue;
      auto task = ports_.refresh(id);
      const std::exception_ptr failure = (co_await settle(std::move(task))).error;
      if (failure) log_.warn(kTag, QStringLiteral("refresh failed: ") + describeException(failure));
    }
  }
  // Only the pass that set pass_ may clear it, so a finished pass cannot drop a later pass's
  // future.
  if (passNumber_ == number) pass_.reset();
}

}  // namespace movaro
