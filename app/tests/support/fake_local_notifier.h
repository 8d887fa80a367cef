/*
 * Stands in for the local notifier in tests. Each call is recorded in a public field before
 * anything else happens, and the public flags and permissionAnswer set what the queries report. A
 * name placed in failNext makes the next call of that name throw NotifierRefused inside its
 * coroutine, so the caller sees the failure only when it awaits the task. Each entry in failNext
 * is used up by one call.
 */
#pragma once

#include <functional>
#include <stdexcept>

#include <QList>
#include <QStringList>

#include "core/contracts/local_notifier.h"

namespace movaro::test_support {

// The single exception type that every scripted failure throws, so tests can catch it by type.
struct NotifierRefused : std::runtime_error {
  NotifierRefused() : std::runtime_error("refused") {}
};

// Records every call; `failNext` makes the next calls fail (asynchronously) by name.
class FakeLocalNotifier final : public LocalNotifier {
 public:
  // Returned by schedulesReminders(); postsAlerts is returned by postsTunnelAlerts().
  bool schedules = false;
  bool postsAlerts = false;
  QList<LocalNotice> shown;
  // One entry per scheduleReminders call, each holding the whole batch that call was given.
  QList<QList<LocalNotice>> scheduled;
  int clearCalls = 0;
  int reconnectPausedCalls = 0;
  int openSettingsCalls = 0;
  NotificationPermission permissionAnswer = NotificationPermission::granted;
  // Names of calls that fail once each: "show", "scheduleReminders", "clearTunnelAlerts", …
  QStringList failNext;

  QCoro::Task<> show(LocalNotice notice) override {
    shown.append(notice);
    // The notice is kept in shown even when this call is scripted to fail.
    co_return maybeFail(QStringLiteral("show"));
  }
  QCoro::Task<> scheduleReminders(QList<LocalNotice> notices) override {
    scheduled.append(notices);
    co_return maybeFail(QStringLiteral("scheduleReminders"));
  }
  bool schedulesReminders() const override { return schedules; }
  bool postsTunnelAlerts() const override { return postsAlerts; }
  QCoro::Task<> clearTunnelAlerts() override {
    ++clearCalls;
    co_return maybeFail(QStringLiteral("clearTunnelAlerts"));
  }
  QCoro::Task<NotificationPermission> permission() override { co_return permissionAnswer; }
  // Always grants, whatever permissionAnswer is set to.
  QCoro::Task<bool> requestPermission() override { co_return true; }
  QCoro::Task<> openSettings() override {
    ++openSettingsCalls;
    co_return maybeFail(QStringLiteral("openSettings"));
  }
  QCoro::Task<> postReconnectPaused() override {
    ++reconnectPausedCalls;
    co_return maybeFail(QStringLiteral("postReconnectPaused"));
  }

 private:
  // removeOne drops only the first matching entry, so listing a name twice makes two calls of it
  // fail.
  void maybeFail(const QString& name) {
    if (failNext.removeOne(name)) throw NotifierRefused();
  }
};

}  // namespace movaro::test_support
