#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include "core/async/instant.h"
#include "core/async/timer.h"
#include "core/model/connection.h"
#include "core/model/notification.h"
#include "core/model/subscription.h"
#include "core/runtime/local_calendar.h"

namespace movaro {

class DiagnosticLog;
class KeyValueStore;
class LocalNotifier;
class Scheduler;

struct NotificationCenterUpdate {
  std::optional<bool> enabled{};
  std::optional<QList<SubscriptionSource>> sources{};
  std::optional<NotificationTexts> texts{};
};

// Decides which local notifications App posts: the plan expiry reminders (handed to a platform
// that schedules them, or stepped here with a ledger in the key-value store) and the two tunnel
// alerts, "tunnel down" after 90 s and "reconnect paused".
class NotificationCenter {
 public:
  static constexpr char kLedgerKey[] = "movaro.notifications.reminderLedger";
  static constexpr std::chrono::seconds kTunnelDownDelay{90};
  static constexpr std::chrono::seconds kLongestStep{60};

  NotificationCenter(LocalNotifier& notifier, KeyValueStore& store, DiagnosticLog& log, Scheduler& scheduler);
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  void update(const NotificationCenterUpdate& change);
  // Withdraws tunnel alerts left from an earlier run.
  void appOpened();
  void setActive(bool active);
  void onIncident(const ConnectionIncident& incident);

 private:
  void syncReminders();
  void syncScheduled();
  void stepInProcess();
  void writeLedger(const QString& encoded, bool empty);
  void fireTunnelDown();
  void showTunnelAlert(bool paused);
  void clearTunnelAlerts(bool force);
  void guard(const QString& label, const std::function<QCoro::Task<>()>& call);
  void info(const QString& message);

  LocalNotifier& notifier_;
  KeyValueStore& store_;
  DiagnosticLog& log_;
  Scheduler& scheduler_;
  SystemLocalCalendar calendar_;
  Instant startedAt_;
  bool enabled_ = false;
  std::optional<NotificationTexts> texts_{};
  QList<SubscriptionSource> sources_{};
  bool active_ = false;
  std::optional<QList<LocalNotice>> lastScheduled_{};
  Timer stepTimer_{};
  Timer tunnelDownTimer_{};
  bool alertPosted_ = false;
  // Lets late notifier answers see whether the centre still exists.
  std::shared_ptr<NotificationCenter*> self_;
};

}  // namespace movaro
