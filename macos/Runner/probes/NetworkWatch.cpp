/*
 * Keeps the latest network state as a small map of kind, cost flags and interface name, and
 * reports changes after they settle. The path monitor starts on the first snapshot call and feeds
 * update from its own thread; update swaps the stored snapshot under lock_ and, only when it
 * differs, posts changed to the Qt application object. changed arms a 600 ms single shot whose
 * callback reads snapshot() again, so it reports the state at firing time.
 */
#include "NetworkWatch.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "core/async/scheduler.h"

namespace movaro::runner {

namespace {

bool uses(const NetworkPath& path, InterfaceType type) {
  for (const auto& i : path.availableInterfaces)
    if (i.type == type) return true;
  return false;
}

}  // namespace

NetworkWatch::NetworkWatch(Scheduler& scheduler, std::unique_ptr<PathMonitor> monitor)
    : scheduler_(scheduler),
      monitor_(std::move(monitor)),
      latest_({{"kind", "other"}, {"expensive", false}, {"constrained", false}, {"iface", ""}}),
      self_(std::make_shared<NetworkWatch*>(this)) {}

NetworkWatch::~NetworkWatch() {
  // The monitor's thread ends before the watch goes.
  monitor_->cancel();
}

NetworkWatch::Snapshot NetworkWatch::snapshotOf(const NetworkPath& path) {
  const char* kind = "other";
  // An unsatisfied path is "none" whatever its interfaces; otherwise cellular outranks Wi-Fi,
  // which outranks wired Ethernet, so a path with both Wi-Fi and cellular is "cellular".
  if (!path.satisfied)
    kind = "none";
  else if (uses(path, InterfaceType::cellular))
    kind = "cellular";
  else if (uses(path, InterfaceType::wifi))
    kind = "wifi";
  else if (uses(path, InterfaceType::wiredEthernet))
    kind = "ethernet";
  QString iface;
  // The first interface that is neither other nor loopback names the path; with none, iface stays
  // empty.
  for (const auto& i : path.availableInterfaces)
    if (i.type != InterfaceType::other && i.type != InterfaceType::loopback) {
      iface = i.name;
      break;
    }
  return {{"kind", kind}, {"expensive", path.expensive}, {"constrained", path.constrained}, {"iface", iface.toStdString()}};
}

void NetworkWatch::startIfNeeded() {
  {
    std::lock_guard guard(lock_);
    // The flag is set under the lock but start runs outside it, so only the first caller starts
    // the monitor.
    if (started_) return;
    started_ = true;
  }
  monitor_->start([this](const NetworkPath& path) { update(path); });
}

NetworkWatch::Snapshot NetworkWatch::snapshot() {
  startIfNeeded();
  std::lock_guard guard(lock_);
  return latest_;
}

void NetworkWatch::setOnChange(std::function<void(const Snapshot&)> onChange) { onChange_ = std::move(onChange); }

void NetworkWatch::update(const NetworkPath& path) {
  auto next = snapshotOf(path);
  {
    std::lock_guard guard(lock_);
    // Equal snapshots stop here, so repeated reports of the same path raise no change.
    if (next == latest_) return;
    latest_ = std::move(next);
  }
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [self = std::weak_ptr(self_)] {
        if (auto watch = self.lock()) (*watch)->changed();
      },
      Qt::QueuedConnection);
}

void NetworkWatch::changed() {
  // Each change stores a new single shot in debounce_, and onChange_ gets whatever snapshot holds
  // when it fires.
  debounce_ = scheduler_.singleShot(std::chrono::milliseconds(600), [this] {
    if (onChange_) onChange_(snapshot());
  });
}

}  // namespace movaro::runner
