#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QCoro/QCoroTask>

#include "core/async/liveness.h"
#include "core/async/timer.h"

namespace movaro {

class ClockCalibrator;
class Scheduler;

// Recalibrates after clock changes and wakes without following a storm of them one by one (a
// clock set ten times a second): the first change of a burst measures at once, the rest of the
// burst gives one more measurement once no change came for `kSettle`. At most one measurement
// of this runs at a time.
class ClockChangeRecalibration {
 public:
  static constexpr std::chrono::seconds kSettle{3};

  // `wanted` is asked before each measurement starts (the tunnel must still be up).
  ClockChangeRecalibration(ClockCalibrator& calibrator, Scheduler& scheduler, std::function<bool()> wanted);
  ~ClockChangeRecalibration();

  void noteChange();

 private:
  void start();
  void settled();
  QCoro::Task<> run();

  ClockCalibrator& calibrator_;
  Scheduler& scheduler_;
  std::function<bool()> wanted_;
  Timer settle_;
  bool running_ = false;
  bool pending_ = false;
  Liveness alive_;
};

}  // namespace movaro
