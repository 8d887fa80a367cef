/*
 * Implements the scheduler on Qt. Each timer is a QtTimerControl that owns a single-shot QTimer
 * and re-arms it itself, so one-shot and periodic timers share one path. A Timer handle holds the
 * control by shared_ptr. Wall time comes from the system clock; monotonic time comes from the
 * steady clock, counted from when the scheduler was built.
 */
#include "core/async/qt_scheduler.h"

#include <chrono>
#include <climits>
#include <stdexcept>

#include <QTimeZone>
#include <QTimer>

namespace movaro {

namespace {

std::int64_t steadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// QTimer counts whole milliseconds in an int and may fire early by a rounding; the deadline is
// kept in microseconds and the timer re-armed until it has really passed.
class QtTimerControl final : public Timer::Control,
                             public std::enable_shared_from_this<QtTimerControl> {
 public:
  QtTimerControl(std::function<void()> callback, std::int64_t deadline, std::int64_t period)
      : callback_(std::move(callback)), deadline_(deadline), period_(period) {}

  ~QtTimerControl() override { cancel(); }

  void start() {
    timer_ = new QTimer();
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    std::weak_ptr<QtTimerControl> weak = weak_from_this();
    // The QTimer is the connection's context, so the lambda goes with it, and the weak pointer
    // keeps a late timeout from reaching a destroyed control.
    QObject::connect(timer_, &QTimer::timeout, timer_, [weak] {
      if (auto self = weak.lock()) self->fire();
    });
    arm();
  }

  void cancel() override {
    active_ = false;
    if (timer_) {
      timer_->stop();
      // It may be the sender of the signal being delivered right now.
      timer_->deleteLater();
      timer_ = nullptr;
    }
  }

  bool isActive() const override { return active_; }

 private:
  void arm() {
    const std::int64_t remaining = std::max<std::int64_t>(0, deadline_ - steadyMicros());
    // Rounds up so the timer is not set short: 1500 µs left arms 2 ms, and a deadline already
    // passed arms 0.
    const std::int64_t millis = std::min<std::int64_t>((remaining + 999) / 1000, INT_MAX);
    timer_->start(static_cast<int>(millis));
  }

  void fire() {
    if (!active_ || !timer_) return;
    const std::int64_t now = steadyMicros();
    if (now < deadline_) {
      arm();
      return;
    }
    // Keeps this control alive through the callback, even if the callback drops the last Timer
    // handle.
    auto keep = shared_from_this();
    if (period_ > 0) {
      // Skips to the first deadline after now, so missed periods give one call: deadline 1000,
      // period 300 and now 1700 give 1000 + 3 × 300 = 1900.
      deadline_ += ((now - deadline_) / period_ + 1) * period_;
      arm();
    } else {
      active_ = false;
      cancel();
    }
    auto callback = callback_;
    callback();
  }

  std::function<void()> callback_;
  std::int64_t deadline_;
  std::int64_t period_;
  bool active_ = true;
  QTimer* timer_ = nullptr;
};

}  // namespace

struct QtScheduler::Clock {
  std::int64_t origin = steadyMicros();
};

QtScheduler::QtScheduler() : clock_(std::make_unique<Clock>()) {}
QtScheduler::~QtScheduler() = default;

Instant QtScheduler::now() const {
  return Instant::fromMicrosSinceEpoch(std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
}

std::int64_t QtScheduler::monotonicMicros() const { return steadyMicros() - clock_->origin; }

QTimeZone QtScheduler::localTimeZone() const { return QTimeZone::systemTimeZone(); }

Timer QtScheduler::singleShot(Duration delay, std::function<void()> callback) {
  auto control = std::make_shared<QtTimerControl>(
      std::move(callback), steadyMicros() + std::max<std::int64_t>(0, delay.count()), 0);
  control->start();
  return Timer(control);
}

Timer QtScheduler::periodic(Duration period, std::function<void()> callback) {
  if (period.count() <= 0) throw std::invalid_argument("a periodic timer needs a positive period");
  auto control = std::make_shared<QtTimerControl>(std::move(callback), steadyMicros() + period.count(),
                                                  period.count());
  control->start();
  return Timer(control);
}

}  // namespace movaro
