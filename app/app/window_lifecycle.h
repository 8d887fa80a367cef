#pragma once

#include <functional>

#include "core/async/registration.h"
#include "core/async/sync_broadcast.h"
#include "state/app_lifecycle.h"

namespace movaro {

class WindowControl;

// The application's lifecycle read from its one window, since the toolkit's application state
// does not tell these apart on a desktop: resumed = the window is active; inactive = shown, not
// minimised, without focus; hidden = closed to the menu bar or minimised.
class WindowLifecycle final : public AppLifecycleSource {
 public:
  explicit WindowLifecycle(WindowControl& window);

  AppLifecycleState current() const override { return state_; }
  // Told once per change of the state, with the new state.
  [[nodiscard]] Registration changes(std::function<void(AppLifecycleState)> listener) {
    return changes_.listen(std::move(listener));
  }

  static AppLifecycleState stateOf(bool shown, bool minimized, bool focused);

 private:
  void refresh();

  WindowControl& window_;
  AppLifecycleState state_;
  SyncBroadcast<AppLifecycleState> changes_;
  Registration windowChanges_;
};

}  // namespace movaro
