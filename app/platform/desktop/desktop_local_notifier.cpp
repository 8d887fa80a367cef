/*
 * Sends notification requests over bridge/notify, and askOrFail turns every channel exception into
 * a MovaroFailure. Reminders go as one list under "reminders", and only when scheduling was
 * enabled at construction.
 */
#include "platform/desktop/desktop_local_notifier.h"

#include "platform/desktop/desktop_wire.h"
#include "platform/macos/mac_failures.h"

namespace movaro {

namespace {

using channels::Value;

// The operation named in the failure is the channel method, e.g. "show".
QCoro::Task<Value> askOrFail(const channels::MethodChannel& channel, const char* method,
                             Value arguments = nullptr) {
  try {
    co_return co_await channel.invokeAsync(method, std::move(arguments));
  } catch (const std::exception& error) {
    throw MacFailures::channelFailure(QString::fromUtf8(method), MacFailures::describe(error));
  }
}

// Each notice is converted to the same wire map that show() sends.
Value reminders(const QList<LocalNotice>& notices) {
  Value list = Value::array();
  for (const LocalNotice& notice : notices) list.push_back(desktop_wire::localNoticeToWire(notice));
  Value map = Value::object();
  map["reminders"] = std::move(list);
  return map;
}

}  // namespace

DesktopLocalNotifier::DesktopLocalNotifier(channels::BinaryMessenger& messenger, bool schedulesReminders)
    : channel_(messenger, "bridge/notify"), schedulesReminders_(schedulesReminders) {}

QCoro::Task<> DesktopLocalNotifier::show(LocalNotice notice) {
  co_await askOrFail(channel_, "show", desktop_wire::localNoticeToWire(notice));
}

QCoro::Task<> DesktopLocalNotifier::scheduleReminders(QList<LocalNotice> notices) {
  // With scheduling off nothing is sent, not even an empty list.
  if (!schedulesReminders_) co_return;
  co_await askOrFail(channel_, "schedule", reminders(notices));
}

QCoro::Task<> DesktopLocalNotifier::clearTunnelAlerts() {
  co_await askOrFail(channel_, "clearTunnelAlerts");
}

QCoro::Task<NotificationPermission> DesktopLocalNotifier::permission() {
  const Value answer = co_await askOrFail(channel_, "permission");
  // A non-string or unknown answer reads as notDetermined.
  if (answer == "granted") co_return NotificationPermission::granted;
  if (answer == "denied") co_return NotificationPermission::denied;
  co_return NotificationPermission::notDetermined;
}

QCoro::Task<bool> DesktopLocalNotifier::requestPermission() {
  const Value answer = co_await askOrFail(channel_, "requestPermission");
  // Only a boolean true means granted; any other answer is false.
  co_return answer.is_boolean() && answer.get<bool>();
}

QCoro::Task<> DesktopLocalNotifier::openSettings() {
  co_await askOrFail(channel_, "openSettings");
}

// Does nothing on this platform.
QCoro::Task<> DesktopLocalNotifier::postReconnectPaused() {
  co_return;
}

}  // namespace movaro
