#pragma once

namespace movaro {

// The application's lifecycle as the toolkit reports it. `inactive`: the window lost focus
// but is still shown.
enum class AppLifecycleState { resumed, inactive, hidden, paused };

class AppLifecycleSource {
 public:
  virtual ~AppLifecycleSource() = default;
  virtual AppLifecycleState current() const = 0;
};

// A lifecycle state that its owner sets.
class FixedAppLifecycle final : public AppLifecycleSource {
 public:
  explicit FixedAppLifecycle(AppLifecycleState state = AppLifecycleState::resumed) : state_(state) {}
  AppLifecycleState current() const override { return state_; }
  void set(AppLifecycleState state) { state_ = state; }

 private:
  AppLifecycleState state_;
};

}  // namespace movaro
