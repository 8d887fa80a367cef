#include "core/runtime/clock_change_recalibration.h"

#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "core/contracts/runtime/clock_calibrator.h"

namespace movaro {

ClockChangeRecalibration::ClockChangeRecalibration(ClockCalibrator& calibrator, Scheduler& scheduler,
                                                   std::function<bool()> wanted)
    : calibrator_(calibrator), scheduler_(scheduler), wanted_(std::move(wanted)) {}

ClockChangeRecalibration::~ClockChangeRecalibration() { alive_.end(); }

void ClockChangeRecalibration::noteChange() {
  const bool quiet = !settle_.isActive();
  settle_ = scheduler_.singleShot(kSettle, [this] { settled(); });
  if (quiet && !running_) {
    start();
  } else {
    pending_ = true;
  }
}

void ClockChangeRecalibration::settled() {
  if (pending_ && !running_) start();
}

void ClockChangeRecalibration::start() {
  pending_ = false;
  if (!wanted_()) return;
  running_ = true;
  detach(run());
}

QCoro::Task<> ClockChangeRecalibration::run() {
  const auto alive = alive_.watch();
  // The calibrator never fails its callers; a measurement that did still ends this run.
  try {
    co_await calibrator_.recalibrate();
  } catch (...) {
  }
  if (!alive) co_return;
  running_ = false;
  // A burst that settled while this measurement ran still needs its own.
  if (pending_ && !settle_.isActive()) start();
}

}  // namespace movaro
