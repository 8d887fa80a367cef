#pragma once

#include "channels/method_channel.h"
#include "core/contracts/local_notifier.h"

namespace movaro {

// Local notifications through bridge/notify: tunnel alerts at once, expiry reminders handed to
// the native side, which schedules them itself. Channel failures reach the caller as MovaroFailure.
class DesktopLocalNotifier final : public LocalNotifier {
 public:
  DesktopLocalNotifier(channels::BinaryMessenger& messenger, bool schedulesReminders = true);

  QCoro::Task<> show(LocalNotice notice) override;
  QCoro::Task<> scheduleReminders(QList<LocalNotice> notices) override;
  bool schedulesReminders() const override { return schedulesReminders_; }
  // The engine's notification center posts them through show().
  bool postsTunnelAlerts() const override { return false; }
  QCoro::Task<> clearTunnelAlerts() override;
  QCoro::Task<NotificationPermission> permission() override;
  QCoro::Task<bool> requestPermission() override;
  QCoro::Task<> openSettings() override;
  QCoro::Task<> postReconnectPaused() override;

 private:
  channels::MethodChannel channel_;
  bool schedulesReminders_;
};

}  // namespace movaro
