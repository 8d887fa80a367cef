/*
 * Derives the lifecycle state from the window's shown, minimised and focus flags, listens to every
 * window change and republishes only when the derived state differs from the last one.
 */
#include "app/window_lifecycle.h"

#include "app/window_control.h"

namespace movaro {

WindowLifecycle::WindowLifecycle(WindowControl& window)
    : window_(window), state_(stateOf(window.isShown(), window.isMinimized(), window.isFocused())) {
  windowChanges_ = window_.changes([this] { refresh(); });
}

AppLifecycleState WindowLifecycle::stateOf(bool shown, bool minimized, bool focused) {
  if (!shown || minimized) return AppLifecycleState::hidden;
  return focused ? AppLifecycleState::resumed : AppLifecycleState::inactive;
}

void WindowLifecycle::refresh() {
  const AppLifecycleState next = stateOf(window_.isShown(), window_.isMinimized(), window_.isFocused());
  // Several window changes map to one state (losing focus while minimised stays hidden), so those
  // publish nothing.
  if (next == state_) return;
  state_ = next;
  changes_.publish(next);
}

}  // namespace movaro
