#pragma once

#include <memory>

#include <QCoro/QCoroTask>

#include "channels/messenger_pair.h"
#include "core/async/fake_scheduler.h"
#include "scripted_peer.h"
#include "support/run_until_done.h"
#include "wire_tables.h"

namespace movaro::test_support {

// Holds a task that runs on while the test drives the event loop and virtual time by hand.
template <typename T>
struct Pending {
  std::shared_ptr<detail::Outcome<T>> outcome = std::make_shared<detail::Outcome<T>>();
  bool done() const { return outcome->done; }
  T take() { return outcome->take(); }
};

template <typename T>
Pending<T> launch(QCoro::Task<T> task) {
  Pending<T> pending;
  movaro::detach(detail::capture<T>(pending.outcome, std::move(task)));
  return pending;
}

// Delivers every queued message without moving virtual time.
void drainEvents();

}  // namespace movaro::test_support
