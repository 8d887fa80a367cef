#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "core/async/registration.h"
#include "core/async/sync_broadcast.h"

namespace movaro {

// A value whose listeners hear every replacement. Each replacement is a new object, so that a
// listener can tell a new value from a rebuild by identity even when the values compare equal.
template <typename T>
class ObservableValue {
 public:
  using Ptr = std::shared_ptr<const T>;

  explicit ObservableValue(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}
  ObservableValue(const ObservableValue&) = delete;
  ObservableValue& operator=(const ObservableValue&) = delete;

  const Ptr& value() const { return value_; }
  void set(T value) {
    value_ = std::make_shared<const T>(std::move(value));
    changes_.publish(value_);
  }
  [[nodiscard]] Registration listen(std::function<void(const Ptr&)> listener) {
    return changes_.listen(std::move(listener));
  }
  int listenerCount() const { return changes_.listenerCount(); }

 private:
  Ptr value_;
  SyncBroadcast<Ptr> changes_;
};

}  // namespace movaro
