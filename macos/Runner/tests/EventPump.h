#pragma once

#include <functional>

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace movaro::runner::testing {

// Runs the event loop until `done` holds. The deadline only guards against a hang; nothing is
// timed by it.
inline bool pumpUntil(const std::function<bool()>& done, int guardMs = 30000) {
  const QDeadlineTimer guard(guardMs);
  while (!done()) {
    if (guard.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

}  // namespace movaro::runner::testing
