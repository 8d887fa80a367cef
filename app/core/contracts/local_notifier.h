#pragma once

#include <QCoro/QCoroTask>
#include <QList>

#include "core/model/notification.h"

namespace movaro {

class LocalNotifier {
 public:
  virtual ~LocalNotifier() = default;

  // A channel failure reaches the caller.
  virtual QCoro::Task<> show(LocalNotice notice) = 0;
  // Replaces the platform's scheduled reminders; used only when schedulesReminders().
  virtual QCoro::Task<> scheduleReminders(QList<LocalNotice> notices) = 0;
  // The platform schedules reminders itself.
  virtual bool schedulesReminders() const = 0;
  // The platform posts the tunnel alerts itself.
  virtual bool postsTunnelAlerts() const = 0;
  // Withdraws delivered tunnel alerts.
  virtual QCoro::Task<> clearTunnelAlerts() = 0;
  virtual QCoro::Task<NotificationPermission> permission() = 0;
  // True when granted.
  virtual QCoro::Task<bool> requestPermission() = 0;
  virtual QCoro::Task<> openSettings() = 0;
  // The platform's own reconnect-paused notice.
  virtual QCoro::Task<> postReconnectPaused() = 0;
};

}  // namespace movaro
