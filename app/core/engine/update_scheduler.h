#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include "core/async/instant.h"
#include "core/async/scheduler.h"
#include "core/async/shared_future.h"
#include "core/async/timer.h"
#include "core/model/subscription.h"

namespace movaro {

class DiagnosticLog;

// Whether a subscription's automatic refresh is due at `now`; a last refresh in the future (the
// clock went back) counts as due.
bool isAutoUpdateDue(bool autoUpdate, int frequencyHours, std::optional<Instant> lastRefreshedAt, Instant now);

// Refreshes subscriptions automatically: at launch, on coming to the foreground and
// periodically on the desktop.
class UpdateScheduler {
 public:
  virtual ~UpdateScheduler() = default;
  virtual void start() = 0;
  virtual void onForeground() = 0;
};

// How the scheduler reaches the repository and the engine.
struct UpdateSchedulerPorts {
  std::function<QList<SubscriptionSource>()> sources;
  std::function<QSet<QString>()> refreshing;
  std::function<QCoro::Task<>(QString id)> refresh;
  std::function<bool(const SubscriptionSource&)> needsBackfill;
};

// One pass at a time; requests during a pass join it. A pass refreshes the due sources one after
// another and never fails.
class DefaultUpdateScheduler final : public UpdateScheduler {
 public:
  static constexpr std::chrono::seconds kDesktopPeriod{900};

  DefaultUpdateScheduler(std::optional<Scheduler::Duration> period, UpdateSchedulerPorts ports, DiagnosticLog& log,
                         Scheduler& scheduler);
  DefaultUpdateScheduler(const DefaultUpdateScheduler&) = delete;
  DefaultUpdateScheduler& operator=(const DefaultUpdateScheduler&) = delete;

  void start() override;
  void onForeground() override;

  // The pass in progress, or a new one for `reason`.
  SharedFuture<void> check(QString reason);
  bool passRunning() const { return pass_.has_value(); }

 private:
  QCoro::Task<> runPass(QString reason, std::uint64_t number);

  std::optional<Scheduler::Duration> period_;
  UpdateSchedulerPorts ports_;
  DiagnosticLog& log_;
  Scheduler& scheduler_;
  std::optional<SharedFuture<void>> pass_;
  std::uint64_t passNumber_ = 0;
  bool started_ = false;
  Timer timer_;
};

}  // namespace movaro
