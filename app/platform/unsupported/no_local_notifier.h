/*
 * Declares the notifier for platforms without notifications. The two capability flags are answered
 * inline as false, so callers can skip reminders and tunnel alerts without awaiting anything.
 */
#pragma once

#include "core/contracts/local_notifier.h"

namespace movaro {

// Shows nothing; the permission reads as denied.
class NoLocalNotifier final : public LocalNotifier {
 public:
  QCoro::Task<> show(LocalNotice notice) override;
  QCoro::Task<> scheduleReminders(QList<LocalNotice> notices) override;
  bool schedulesReminders() const override { return false; }
  bool postsTunnelAlerts() const override { return false; }
  QCoro::Task<> clearTunnelAlerts() override;
  QCoro::Task<NotificationPermission> permission() override;
  QCoro::Task<bool> requestPermission() override;
  QCoro::Task<> openSettings() override;
  QCoro::Task<> postReconnectPaused() override;
};

}  // namespace movaro
