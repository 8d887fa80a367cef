/*
 * Checks that ClockChangeRecalibration turns bursts of clock-change notices into measurements that
 * never overlap. The first notice measures at once. Later notices collapse into one more
 * measurement that starts kSettle after the last of them, and it starts only if the tunnel-up
 * callback still returns true. The calibrator is a counting fake whose measurements spend virtual
 * time on the FakeScheduler, so started, running and mostAtOnce show what the recalibration asked
 * for and when.
 */
#include "core/runtime/clock_change_recalibration.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/async/fake_scheduler.h"
#include "core/contracts/runtime/clock_calibrator.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;

// Counts measurements; each takes `takes` of virtual time.
class CountingCalibrator final : public ClockCalibrator {
 public:
  explicit CountingCalibrator(FakeScheduler& fake) : fake_(fake) {}

  // Each measurement's length in virtual time, set per case before any notice arrives.
  std::chrono::microseconds takes = 500ms;
  int started = 0;
  int running = 0;
  // The largest number of measurements seen running together. A value of 1 proves they never
  // overlapped.
  int mostAtOnce = 0;

  std::optional<std::int64_t> offsetMs() const override { return std::nullopt; }
  // ensureCalibrated delegates to recalibrate, so a measurement started through either entry is
  // counted.
  QCoro::Task<std::optional<std::int64_t>> ensureCalibrated() override { return recalibrate(); }
  QCoro::Task<std::optional<std::int64_t>> recalibrate() override {
    ++started;
    ++running;
    mostAtOnce = std::max(mostAtOnce, running);
    co_await fake_.delay(takes);
    --running;
    co_return 0;
  }
  std::optional<ClockReading> lastReading() const override { return std::nullopt; }
  QString lastSummary() const override { return {}; }

 private:
  FakeScheduler& fake_;
};

TEST(ClockChangeRecalibration, AStormOfChangesGivesOneMeasurementAtOnceAndOneAfterItSettles) {
  struct Case {
    const char* name;
    int changes;
    std::chrono::microseconds every;
    std::chrono::microseconds takes;
    int expected;
  };
  const Case cases[] = {
      {"one change", 1, 0s, 500ms, 1},
      {"100 changes in 10 s", 100, 100ms, 500ms, 2},
      {"100 changes in 10 s, each measurement slower than the gaps", 100, 100ms, 5s, 2},
      {"two changes further apart than the settle time", 2, 10s, 500ms, 2},
      {"a change while the first measurement still runs", 2, 1s, 10s, 2},
  };
  for (const Case& c : cases) {
    FakeScheduler fake;
    CountingCalibrator calibrator(fake);
    calibrator.takes = c.takes;
    // The tunnel-up callback always returns true here, so only timing decides what runs.
    ClockChangeRecalibration recalibration(calibrator, fake, [] { return true; });
    for (int i = 0; i < c.changes; ++i) {
      if (i > 0) fake.advance(c.every);
      recalibration.noteChange();
    }
    // A virtual minute lets every pending settle wait and every measurement finish, which the
    // running count of zero confirms.
    fake.advance(1min);
    EXPECT_EQ(calibrator.started, c.expected) << c.name;
    EXPECT_EQ(calibrator.mostAtOnce, 1) << c.name;
    EXPECT_EQ(calibrator.running, 0) << c.name;
  }
}

TEST(ClockChangeRecalibration, TheSecondMeasurementWaitsForTheClockToSettle) {
  FakeScheduler fake;
  CountingCalibrator calibrator(fake);
  ClockChangeRecalibration recalibration(calibrator, fake, [] { return true; });
  // The first notice starts a measurement synchronously, before any time passes.
  recalibration.noteChange();
  EXPECT_EQ(calibrator.started, 1);
  // Each notice 1 s after the last restarts the settle wait, so 20 notices add no measurement.
  for (int i = 0; i < 20; ++i) {
    fake.advance(1s);
    recalibration.noteChange();
  }
  EXPECT_EQ(calibrator.started, 1);
  fake.advance(ClockChangeRecalibration::kSettle - 1ms);
  EXPECT_EQ(calibrator.started, 1);
  fake.advance(1ms);
  EXPECT_EQ(calibrator.started, 2);
}

TEST(ClockChangeRecalibration, NothingIsMeasuredOnceTheTunnelIsDown) {
  FakeScheduler fake;
  CountingCalibrator calibrator(fake);
  bool up = true;
  ClockChangeRecalibration recalibration(calibrator, fake, [&] { return up; });
  recalibration.noteChange();
  fake.advance(100ms);
  recalibration.noteChange();
  // The tunnel goes down while the second notice is still settling, so that pending measurement
  // never starts.
  up = false;
  fake.advance(1min);
  EXPECT_EQ(calibrator.started, 1);
}

TEST(ClockChangeRecalibration, AMeasurementEndingAfterTheOwnerWentAwayTouchesNothing) {
  FakeScheduler fake;
  CountingCalibrator calibrator(fake);
  {
    ClockChangeRecalibration recalibration(calibrator, fake, [] { return true; });
    recalibration.noteChange();
    // The second notice leaves a pending measurement, which is dropped with its owner. The first
    // measurement still runs to its end.
    recalibration.noteChange();
  }
  fake.advance(1min);
  EXPECT_EQ(calibrator.started, 1);
  EXPECT_EQ(calibrator.running, 0);
}

}  // namespace
}  // namespace movaro
