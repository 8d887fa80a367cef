/*
 * Tells observers about wake-ups and clock changes on Linux. ObserverList keeps token-tagged
 * entries and calls the matching ones from a snapshot. KernelSystemEventSource feeds it from two
 * sources set up in its constructor. The first is a realtime timerfd watched by a QSocketNotifier,
 * whose read fails with ECANCELED once the clock is set. The second is logind's PrepareForSleep
 * signal, delivered to a small QObject receiver. A source that cannot be set up is left off, and
 * watchesClock and watchesSleep report which ones are running.
 */
#include "SystemEventSource.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <QDBusConnection>
#include <QObject>
#include <QSocketNotifier>

namespace movaro::runner {

SystemEventSource::Token ObserverList::addObserver(Kind kind, std::function<void()> observer) {
  // Tokens start at 1 and only grow, so a removed token is never handed out again.
  const Token token = next_++;
  // The callable sits behind a shared_ptr, so the snapshot taken in notify shares it with the live
  // list.
  entries_.push_back({token, kind, std::make_shared<std::function<void()>>(std::move(observer))});
  return token;
}

void ObserverList::removeObserver(Token token) {
  std::erase_if(entries_, [&](const Entry& entry) { return entry.token == token; });
}

int ObserverList::active(Kind kind) const {
  return static_cast<int>(
      std::count_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.kind == kind; }));
}

void ObserverList::notify(Kind kind) {
  // An observer may add or remove observers; work on a copy and skip the ones gone meanwhile.
  const std::vector<Entry> now = entries_;
  for (const Entry& entry : now) {
    if (entry.kind != kind) continue;
    // The lookup runs against the live list by token. Observers added during the round are not in
    // the snapshot, so they are first called on the next notify.
    const bool still = std::any_of(entries_.begin(), entries_.end(),
                                   [&](const Entry& e) { return e.token == entry.token; });
    if (still && *entry.observer) (*entry.observer)();
  }
}

namespace {

// Receives logind's signal; D-Bus needs a slot to deliver to.
class SleepSignal final : public QObject {
  Q_OBJECT
 public:
  explicit SleepSignal(std::function<void()> woke) : woke_(std::move(woke)) {}

 public Q_SLOTS:
  void prepareForSleep(bool sleeping) {
    // logind sends true just before sleeping and false after resuming; only the false signal
    // counts as a wake.
    if (!sleeping) woke_();
  }

 private:
  std::function<void()> woke_;
};

bool armClockWatch(int fd) {
  // Far beyond any real date: the timer only ever ends by the kernel's cancel on a set clock.
  itimerspec far{};
  far.it_value.tv_sec = static_cast<time_t>(1) << 33;
  return timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) == 0;
}

// Qt keys each bus connection by its name, so every private connection needs a name of its own;
// the counter keeps them distinct within the process.
std::atomic<int> busSerial = 0;

}  // namespace

struct KernelSystemEventSource::Impl {
  int clockFd = -1;
  std::unique_ptr<QSocketNotifier> clockNotifier;
  std::unique_ptr<SleepSignal> sleepSignal;
  QString busName;
  bool sleepConnected = false;
};

KernelSystemEventSource::KernelSystemEventSource(const QString& busAddress) : impl_(std::make_unique<Impl>()) {
  impl_->clockFd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  // If creating or arming the timer fails, the descriptor is closed and no notifier is made, so
  // watchesClock reports false.
  if (impl_->clockFd >= 0 && armClockWatch(impl_->clockFd)) {
    impl_->clockNotifier = std::make_unique<QSocketNotifier>(impl_->clockFd, QSocketNotifier::Read);
    QObject::connect(impl_->clockNotifier.get(), &QSocketNotifier::activated, [this] {
      std::uint64_t expirations = 0;
      const ssize_t got = read(impl_->clockFd, &expirations, sizeof expirations);
      // EAGAIN means the notifier fired with nothing to read; the timer is still armed, so nothing
      // else is done.
      if (got < 0 && errno == EAGAIN) return;
      // Cancelled (ECANCELED) means the clock was set; either way the watch must be armed again.
      const bool set = got < 0 && errno == ECANCELED;
      armClockWatch(impl_->clockFd);
      if (set) notify(Kind::clockChanged);
    });
  } else if (impl_->clockFd >= 0) {
    close(impl_->clockFd);
    impl_->clockFd = -1;
  }

  // An empty address uses the shared system bus and leaves busName empty, which tells the
  // destructor not to disconnect it.
  QDBusConnection bus = busAddress.isEmpty() ? QDBusConnection::systemBus() : [&] {
    impl_->busName = QStringLiteral("movaro-system-events-%1").arg(++busSerial);
    return QDBusConnection::connectToBus(busAddress, impl_->busName);
  }();
  if (bus.isConnected()) {
    impl_->sleepSignal = std::make_unique<SleepSignal>([this] { notify(Kind::wake); });
    impl_->sleepConnected =
        bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                    QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                    impl_->sleepSignal.get(), SLOT(prepareForSleep(bool)));
  }
}

KernelSystemEventSource::~KernelSystemEventSource() {
  // The notifier is destroyed before its descriptor is closed, so Qt never watches a closed
  // descriptor. The sleep receiver goes before the private bus is dropped.
  impl_->clockNotifier.reset();
  if (impl_->clockFd >= 0) close(impl_->clockFd);
  impl_->sleepSignal.reset();
  if (!impl_->busName.isEmpty()) QDBusConnection::disconnectFromBus(impl_->busName);
}

bool KernelSystemEventSource::watchesClock() const { return impl_->clockNotifier != nullptr; }

bool KernelSystemEventSource::watchesSleep() const { return impl_->sleepConnected; }

}  // namespace movaro::runner

#include "SystemEventSource.moc"
