// The engine's side of the system's notification permission.
#include "core/engine/default_movaro_engine.h"

#include "core/contracts/local_notifier.h"
#include "core/engine/default_movaro_engine_private.h"
#include "core/runtime/notification_center.h"

namespace movaro {

// The preference is saved only when it changes, but the notification center and the published
// state are updated on every call.
void DefaultMovaroEngine::applyNotificationsEnabled(bool enabled) {
  if (prefs_.notificationsEnabled != enabled) {
    AppPreferences next = prefs_;
    next.notificationsEnabled = enabled;
    setPrefs(next);
  }
  notifications_->update(NotificationCenterUpdate{enabled, std::nullopt, std::nullopt});
  emitState();
}

QCoro::Task<> DefaultMovaroEngine::setNotificationsEnabled(bool enabled) {
  // Switching off is immediate and clears both the request in flight and the blocked mark, so no
  // state is left from a denial.
  if (!enabled) {
    requestingPermission_ = false;
    notificationsBlocked_ = false;
    applyNotificationsEnabled(false);
    co_return;
  }
  // Already on, or a request already in flight: a second request is not started.
  if (prefs_.notificationsEnabled || requestingPermission_) co_return;
  requestingPermission_ = true;
  bool granted = false;
  try {
    auto request = deps_.notifier.requestPermission();
    granted = co_await std::move(request);
  } catch (...) {
    warn(QStringLiteral("notification permission request failed: ") + describeException(std::current_exception()));
  }
  if (!requestingPermission_) co_return;  // switched off meanwhile: the late answer is void
  requestingPermission_ = false;
  info(QStringLiteral("notification permission ") + (granted ? QStringLiteral("granted") : QStringLiteral("denied")));
  // A denial marks notifications as blocked, so later checks against the system settings keep
  // running.
  notificationsBlocked_ = !granted;
  applyNotificationsEnabled(granted);
}

QCoro::Task<> DefaultMovaroEngine::reconcileNotifications() {
  // The system is asked only when notifications are on or marked blocked, and never while a
  // request is pending.
  if (requestingPermission_ || !(prefs_.notificationsEnabled || notificationsBlocked_)) co_return;
  NotificationPermission permission = NotificationPermission::notDetermined;
  try {
    auto query = deps_.notifier.permission();
    permission = co_await std::move(query);
  } catch (...) {
    warn(QStringLiteral("notification permission query failed: ") + describeException(std::current_exception()));
    co_return;
  }
  // A request started during the query wins over this older answer.
  if (requestingPermission_) co_return;
  if (permission == NotificationPermission::denied) {
    if (prefs_.notificationsEnabled) info(QStringLiteral("notifications turned off in system settings"));
    notificationsBlocked_ = true;
    applyNotificationsEnabled(false);
  } else if (!prefs_.notificationsEnabled && notificationsBlocked_) {
    notificationsBlocked_ = false;
    emitState();
  }
}

QCoro::Task<> DefaultMovaroEngine::openNotificationSettings() {
  try {
    auto open = deps_.notifier.openSettings();
    co_await std::move(open);
  } catch (...) {
    warn(QStringLiteral("open notification settings failed: ") + describeException(std::current_exception()));
  }
}

}  // namespace movaro
