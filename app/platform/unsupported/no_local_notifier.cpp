/*
 * Notifier stub whose tasks all finish at once with no effect. The permission reads as denied and
 * a request as refused, in line with both capability flags being false.
 */
#include "platform/unsupported/no_local_notifier.h"

namespace movaro {

QCoro::Task<> NoLocalNotifier::show(LocalNotice) {
  co_return;
}
QCoro::Task<> NoLocalNotifier::scheduleReminders(QList<LocalNotice>) {
  co_return;
}
QCoro::Task<> NoLocalNotifier::clearTunnelAlerts() {
  co_return;
}
QCoro::Task<NotificationPermission> NoLocalNotifier::permission() {
  co_return NotificationPermission::denied;
}
QCoro::Task<bool> NoLocalNotifier::requestPermission() {
  co_return false;
}
QCoro::Task<> NoLocalNotifier::openSettings() {
  co_return;
}
QCoro::Task<> NoLocalNotifier::postReconnectPaused() {
  co_return;
}

}  // namespace movaro
