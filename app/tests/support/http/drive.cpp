/*
 * Drives real Qt events and a fake scheduler together for the HTTP tests. Each slice runs the real
 * event loop for about two milliseconds, then fires the fake timers that are due within 100 ms, at
 * most eight per slice. Fake timers due later than that are never advanced, so the transport's
 * long deadlines do not fire on their own.
 */
#include "drive.h"

#include <stdexcept>

#include <QCoreApplication>
#include <QEventLoop>

#include "core/async/qt_scheduler.h"

namespace movaro::http_test {

namespace {

// Fake timers due later than this are left untouched by slice().
constexpr std::chrono::milliseconds kShortTimer(100);

void slice(FakeScheduler& fake, QtScheduler& clock) {
  QEventLoop loop;
  Timer stop = clock.singleShot(std::chrono::milliseconds(2), [&loop] { loop.quit(); });
  loop.exec();
  // The round limit keeps a timer that keeps rescheduling itself from holding one slice forever.
  for (int round = 0; round < 8; ++round) {
    const auto next = fake.timeUntilNextTimer();
    if (!next || *next > kShortTimer) break;
    fake.advance(*next);
  }
}

}  // namespace

void pump(FakeScheduler& fake, const std::function<bool()>& until, std::chrono::milliseconds guard) {
  QtScheduler clock;
  const auto limit = clock.monotonicMicros() + std::chrono::microseconds(guard).count();
  while (!until()) {
    if (clock.monotonicMicros() > limit) throw std::runtime_error("nothing happened within the test's guard time");
    slice(fake, clock);
  }
}

void pumpFor(FakeScheduler& fake, std::chrono::milliseconds duration) {
  QtScheduler clock;
  const auto limit = clock.monotonicMicros() + std::chrono::microseconds(duration).count();
  while (clock.monotonicMicros() < limit) slice(fake, clock);
}

}  // namespace movaro::http_test
