#pragma once

#include <memory>
#include <utility>

namespace movaro {

// Handle of a scheduler timer. Move-only; cancelling or destroying it stops the timer, so a
// callback never outlives the owner of the handle.
class Timer {
 public:
  // What a scheduler implementation provides behind the handle.
  class Control {
   public:
    virtual ~Control() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
  };

  Timer() = default;
  explicit Timer(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  Timer(Timer&& other) noexcept = default;
  Timer& operator=(Timer&& other) noexcept {
    if (this != &other) {
      cancel();
      control_ = std::move(other.control_);
    }
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  void cancel() {
    if (auto control = std::exchange(control_, nullptr)) control->cancel();
  }
  // True until a one-shot timer has fired or any timer was cancelled.
  bool isActive() const { return control_ && control_->isActive(); }

 private:
  std::shared_ptr<Control> control_;
};

}  // namespace movaro
