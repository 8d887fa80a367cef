/*
 * Simulates timers for tests on a virtual monotonic clock in microseconds. Every timer sits in one
 * map ordered by due time and then creation number; advance() takes due entries from the front in
 * that order, moves the clock to each one and runs its callback. The wall clock is derived from
 * the monotonic clock plus a base that setWallClock() moves. Timer controls hold only a weak
 * pointer to the shared state, so cancelling after the scheduler is gone does nothing.
 */
#include "core/async/fake_scheduler.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include <QTimeZone>

namespace movaro {

namespace {
class FakeTimerControl;
}

struct FakeScheduler::State {
  using Key = std::pair<std::int64_t, std::uint64_t>;  // due time, creation order

  std::int64_t monotonic = 0;
  // Wall time is wallBase plus monotonic time elapsed since wallBaseMonotonic; with the base set
  // at 5 s, now() at monotonic 8 s is base + 3 s.
  Instant wallBase;
  std::int64_t wallBaseMonotonic = 0;
  QTimeZone zone = QTimeZone::utc();
  std::uint64_t nextSeq = 0;
  std::map<Key, std::shared_ptr<FakeTimerControl>> timers;

  // Each key takes a fresh sequence number, so timers due at the same microsecond fire in creation
  // order and never collide in the map.
  Key keyFor(std::int64_t due) { return {due, nextSeq++}; }
};

namespace {

class FakeTimerControl final : public Timer::Control {
 public:
  FakeTimerControl(std::weak_ptr<FakeScheduler::State> state, std::function<void()> callback,
                   std::int64_t period)
      : state_(std::move(state)), callback_(std::move(callback)), period_(period) {}

  void cancel() override {
    if (!active_) return;
    active_ = false;
    // Erases by the current key, which periodic timers update on each reschedule, so the pending
    // count drops at once.
    if (auto state = state_.lock()) state->timers.erase(key_);
  }
  bool isActive() const override { return active_; }

  // Rewritten every time a periodic timer is rescheduled; cancel() relies on it matching the live
  // map entry.
  FakeScheduler::State::Key key_{};
  std::weak_ptr<FakeScheduler::State> state_;
  std::function<void()> callback_;
  std::int64_t period_;
  bool active_ = true;
};

}  // namespace

FakeScheduler::FakeScheduler(Instant wallStart) : state_(std::make_shared<State>()) {
  state_->wallBase = wallStart;
}

FakeScheduler::~FakeScheduler() = default;

Instant FakeScheduler::now() const {
  return state_->wallBase + Duration(state_->monotonic - state_->wallBaseMonotonic);
}

std::int64_t FakeScheduler::monotonicMicros() const { return state_->monotonic; }

QTimeZone FakeScheduler::localTimeZone() const { return state_->zone; }

Timer FakeScheduler::singleShot(Duration delay, std::function<void()> callback) {
  auto control = std::make_shared<FakeTimerControl>(state_, std::move(callback), 0);
  // A negative delay is clamped to now, so the timer fires on the next advance(0).
  control->key_ = state_->keyFor(state_->monotonic + std::max<std::int64_t>(0, delay.count()));
  state_->timers.emplace(control->key_, control);
  return Timer(control);
}

Timer FakeScheduler::periodic(Duration period, std::function<void()> callback) {
  if (period.count() <= 0) throw std::invalid_argument("a periodic timer needs a positive period");
  auto control = std::make_shared<FakeTimerControl>(state_, std::move(callback), period.count());
  control->key_ = state_->keyFor(state_->monotonic + period.count());
  state_->timers.emplace(control->key_, control);
  return Timer(control);
}

void FakeScheduler::advance(Duration duration) {
  auto state = state_;
  // A negative duration counts as zero, so time never moves backwards.
  const std::int64_t target = state->monotonic + std::max<std::int64_t>(0, duration.count());
  // Timers created by callbacks join the map and fire in this same loop if due by target; a 10 ms
  // periodic timer under advance(25 ms) fires at 10 and 20 ms and waits for 30.
  while (!state->timers.empty() && state->timers.begin()->first.first <= target) {
    auto node = state->timers.extract(state->timers.begin());
    std::shared_ptr<FakeTimerControl> control = std::move(node.mapped());
    // The clock jumps to each timer's due time before its callback, so the callback sees now()
    // equal to that due time.
    state->monotonic = node.key().first;
    // Periodic timers are rescheduled before their callback, so a callback that cancels its own
    // timer erases the new entry.
    if (control->period_ > 0) {
      control->key_ = state->keyFor(state->monotonic + control->period_);
      state->timers.emplace(control->key_, control);
    } else {
      control->active_ = false;
    }
    auto callback = control->callback_;
    callback();
  }
  // A callback may itself have advanced further; time never runs backwards.
  state->monotonic = std::max(state->monotonic, target);
}

// Because advance() fires everything due up to its target, all timers sharing the earliest due
// time fire together.
bool FakeScheduler::advanceToNextTimer() {
  auto next = timeUntilNextTimer();
  if (!next) return false;
  advance(*next);
  return true;
}

void FakeScheduler::setWallClock(Instant wall) {
  state_->wallBase = wall;
  // Rebasing at the current monotonic time leaves pending timers untouched; only now() changes.
  state_->wallBaseMonotonic = state_->monotonic;
}

void FakeScheduler::jumpWallClock(Duration by) { setWallClock(now() + by); }

void FakeScheduler::setLocalTimeZone(const QTimeZone& zone) { state_->zone = zone; }

int FakeScheduler::pendingTimerCount() const { return static_cast<int>(state_->timers.size()); }

std::optional<Scheduler::Duration> FakeScheduler::timeUntilNextTimer() const {
  if (state_->timers.empty()) return std::nullopt;
  // Zero when a timer is already due, as after singleShot with a zero delay.
  return Duration(state_->timers.begin()->first.first - state_->monotonic);
}

}  // namespace movaro
