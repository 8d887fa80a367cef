#pragma once

#include <memory>
#include <optional>

#include "core/runtime/connection_checker.h"

namespace movaro::test {

// A connection check whose reports the test feeds. Reports fed before anyone listens are
// dropped; so is everything after the listener went away.
class ScriptedConnectionCheck final : public ConnectionCheckSource {
 public:
  void listen(ConnectionCheckListener listener) override {
    listened_ = true;
    listener_ = std::move(listener);
  }
  void abandon() override {
    abandoned_ = true;
    listener_.reset();
  }

  // Sends `report` when someone listens; false when it went nowhere.
  bool feed(const ConnectionCheckReport& report) {
    if (!listener_ || !listener_->onReport) return false;
    listener_->onReport(std::make_shared<const ConnectionCheckReport>(report));
    return true;
  }
  void finish() {
    if (!listener_) return;
    auto listener = std::move(*listener_);
    listener_.reset();
    if (listener.onDone) listener.onDone();
  }

  bool listened() const { return listened_; }
  bool abandoned() const { return abandoned_; }
  bool active() const { return listener_.has_value(); }

 private:
  std::optional<ConnectionCheckListener> listener_;
  bool listened_ = false;
  bool abandoned_ = false;
};

}  // namespace movaro::test
