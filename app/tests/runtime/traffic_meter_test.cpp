/*
 * Tests TrafficMeter on a fake scheduler with a scripted sampler. While the meter is followed in
 * the foreground, it ticks once a second, asks the sampler, appends one sample per tick and
 * publishes the series to its change listeners. The tests cover missing, failing and negative
 * samples, the 31-sample window, the background pause and restart, replacing the start instant,
 * stopping, a stale in-flight sample, and destroying the meter while a sample is in flight.
 */
#include "core/runtime/traffic_meter.h"

#include <gtest/gtest.h>

#include <QList>

#include "core/async/fake_scheduler.h"
#include "core/async/shared_future.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;

// A sampler scripted per tick; a tick may be held back until the test lets it answer.
struct ScriptedSampler {
  // Answers are consumed front first; once the list is empty, every call answers nullopt.
  QList<std::optional<TrafficSample>> answers;
  bool hold = false;
  std::vector<Completer<void>> held;
  int calls = 0;
  bool throws = false;

  QCoro::Task<std::optional<TrafficSample>> next() {
    ++calls;
    // The answer is taken before any hold, so the order of calls decides which answer each call
    // gets, not the order of release.
    std::optional<TrafficSample> answer = answers.isEmpty() ? std::nullopt : answers.takeFirst();
    if (hold) {
      held.emplace_back();
      const SharedFuture<void> released = held.back().future();
      co_await released;
    }
    // The throw comes after the hold, so a held call can still fail once it is released.
    if (throws) throw std::runtime_error("rate query failed");
    co_return answer;
  }
  void release() {
    // Swapped out before completing, so completers added while resuming land in a fresh list.
    auto waiting = std::exchange(held, {});
    for (auto& completer : waiting) completer.complete();
  }
};

class TrafficMeterTest : public ::testing::Test {
 protected:
  FakeScheduler fake;
  ScriptedSampler sampler;
  TrafficMeter meter{fake, [this] { return sampler.next(); }};
  QList<TrafficSeries> published;
  // Declared after `meter`, so the registration is constructed after the meter and destroyed
  // before it.
  Registration listening = meter.changes([this](const TrafficSeries& series) { published.append(series); });
  const Instant since = Instant::fromMillisSinceEpoch(1735689000000);
};

// Following publishes an empty series at once. Three ticks then give {10,20}, {10,20} again
// (nullopt repeats the last sample) and {0,7} (the negative rate is clamped to 0).
TEST_F(TrafficMeterTest, SamplesOnceASecondWhileFollowingInFront) {
  sampler.answers = {TrafficSample{10, 20}, std::nullopt, TrafficSample{-5, 7}};
  meter.follow(true, since);
  ASSERT_EQ(published.size(), 1);
  EXPECT_EQ(published.last(), (TrafficSeries{{}, since}));

  fake.advance(3s);
  EXPECT_EQ(sampler.calls, 3);
  // No rate repeats the previous sample; a negative rate is published as 0.
  EXPECT_EQ(meter.series().samples,
            (QList<TrafficSample>{TrafficSample{10, 20}, TrafficSample{10, 20}, TrafficSample{0, 7}}));
  EXPECT_EQ(meter.series().since, since);
}

// With no earlier sample to repeat, a missing rate becomes a default, all-zero sample.
TEST_F(TrafficMeterTest, NoRateRightAfterAResetIsZero) {
  meter.follow(true, since);
  fake.advance(1s);
  EXPECT_EQ(meter.series().samples, QList<TrafficSample>{TrafficSample{}});
}

TEST_F(TrafficMeterTest, AFailingSamplerCountsAsNoSample) {
  sampler.answers = {TrafficSample{3, 4}};
  meter.follow(true, since);
  fake.advance(1s);
  sampler.throws = true;
  fake.advance(1s);
  EXPECT_EQ(meter.series().samples, (QList<TrafficSample>{TrafficSample{3, 4}, TrafficSample{3, 4}}));
}

// Worked: 40 ticks with a 31-sample window leave samples 10 through 40, since 40 - 31 + 1 = 10.
TEST_F(TrafficMeterTest, KeepsTheLast31Samples) {
  for (int i = 1; i <= 40; ++i) sampler.answers.append(TrafficSample{i, i});
  meter.follow(true, since);
  fake.advance(40s);
  ASSERT_EQ(meter.series().samples.size(), 31);
  EXPECT_EQ(meter.series().samples.first(), (TrafficSample{10, 10}));
  EXPECT_EQ(meter.series().samples.last(), (TrafficSample{40, 40}));
}

// Going to the background stops the timer and keeps the samples. Coming back clears the samples
// but keeps `since`, then resumes ticking.
TEST_F(TrafficMeterTest, BackgroundKeepsTheSeriesAndComingBackRestartsIt) {
  sampler.answers = {TrafficSample{1, 1}, TrafficSample{2, 2}};
  meter.follow(true, since);
  fake.advance(2s);
  meter.setForeground(false);
  EXPECT_FALSE(meter.isTimerRunning());
  fake.advance(10s);
  EXPECT_EQ(sampler.calls, 2);
  EXPECT_EQ(meter.series().samples.size(), 2);

  meter.setForeground(true);
  EXPECT_EQ(meter.series(), (TrafficSeries{{}, since}));
  EXPECT_TRUE(meter.isTimerRunning());
  fake.advance(1s);
  EXPECT_EQ(sampler.calls, 3);
  EXPECT_EQ(meter.series().samples.size(), 1);
}

// A new `since` replaces only the instant and keeps the samples. Following again with the same
// instant, or with none, publishes nothing.
TEST_F(TrafficMeterTest, FollowWithANewSinceOnlyReplacesIt) {
  sampler.answers = {TrafficSample{1, 1}};
  meter.follow(true, since);
  fake.advance(1s);
  const Instant later = since + 5s;
  meter.follow(true, later);
  EXPECT_EQ(meter.series(), (TrafficSeries{{TrafficSample{1, 1}}, later}));
  const int count = static_cast<int>(published.size());
  meter.follow(true, later);
  meter.follow(true);
  EXPECT_EQ(published.size(), count);
}

TEST_F(TrafficMeterTest, StoppingClearsTheSeriesAndTheTimer) {
  meter.follow(true, since);
  fake.advance(2s);
  meter.follow(false, since);
  EXPECT_EQ(meter.series(), TrafficSeries{});
  EXPECT_FALSE(meter.isTimerRunning());
  fake.advance(5s);
  EXPECT_EQ(sampler.calls, 2);
}

// The first tick's sample is held, and the second tick asks nothing. After a stop and restart, the
// late {9,9} is dropped, so the next tick has no earlier sample and records zero.
TEST_F(TrafficMeterTest, ASampleThatReturnsAfterAResetIsDropped) {
  sampler.answers = {TrafficSample{9, 9}};
  sampler.hold = true;
  meter.follow(true, since);
  fake.advance(1s);
  ASSERT_EQ(sampler.held.size(), 1u);
  // A tick while the sample is in flight asks nothing more.
  fake.advance(1s);
  EXPECT_EQ(sampler.calls, 1);

  meter.follow(false);
  meter.follow(true, since);
  sampler.hold = false;
  sampler.release();
  EXPECT_EQ(meter.series(), (TrafficSeries{{}, since}));
  fake.advance(1s);
  EXPECT_EQ(meter.series().samples, QList<TrafficSample>{TrafficSample{}});
}

// Destroying the meter leaves no pending timers. Releasing the sample afterwards causes no further
// sampler call.
TEST(TrafficMeterLifetime, ASampleInFlightOutlivesTheMeterHarmlessly) {
  FakeScheduler fake;
  ScriptedSampler sampler;
  sampler.hold = true;
  auto meter = std::make_unique<TrafficMeter>(fake, [&sampler] { return sampler.next(); });
  meter->follow(true, Instant::fromMillisSinceEpoch(0));
  fake.advance(1s);
  meter.reset();
  EXPECT_EQ(fake.pendingTimerCount(), 0);
  sampler.release();
  fake.advance(5s);
  EXPECT_EQ(sampler.calls, 1);
}

}  // namespace
}  // namespace movaro
