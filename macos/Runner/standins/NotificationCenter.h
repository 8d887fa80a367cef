#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>

namespace movaro::runner {

// A trigger at one moment of a calendar, not repeating.
struct CalendarTrigger {
  QString calendar = QStringLiteral("gregorian");
  QString timeZone;
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  bool repeats = false;
  bool operator==(const CalendarTrigger&) const = default;
};

// One notification request: its content plays the system's default sound.
struct NotificationRequest {
  QString identifier;
  QString title;
  QString body;
  QString threadIdentifier;
  // None: delivered at once.
  std::optional<CalendarTrigger> trigger;
  bool operator==(const NotificationRequest&) const = default;
};

enum class NotificationAuthorization { notDetermined, denied, authorized, provisional, ephemeral };

// What the centre asks of the application (macOS UNUserNotificationCenterDelegate).
class NotificationCenterDelegate {
 public:
  virtual ~NotificationCenterDelegate() = default;
  // A notification arrives while the application is in front; the answer says whether it is
  // presented anyway.
  virtual void willPresent(const NotificationRequest& request, std::function<void(bool present)> completion) = 0;
  // The user acted on a delivered notification.
  virtual void didReceive(const QString& identifier, std::function<void()> completion) = 0;
};

// The system's user-notification centre (macOS UNUserNotificationCenter). Completions may come
// later, from the centre's side, or never.
class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  virtual void setDelegate(NotificationCenterDelegate* delegate) = 0;
  virtual void authorizationStatus(std::function<void(NotificationAuthorization)> completion) = 0;
  // Asks the user for alerts and sounds; the answer is whether they are granted.
  virtual void requestAuthorization(std::function<void(bool granted)> completion) = 0;
  virtual void pendingRequestIdentifiers(std::function<void(QStringList)> completion) = 0;
  // A request with the identifier of a pending or delivered one replaces it. The completion
  // carries the centre's error, if any.
  virtual void add(const NotificationRequest& request, std::function<void(std::optional<QString>)> completion) = 0;
  virtual void removePendingRequests(const QStringList& identifiers) = 0;
  virtual void removeDeliveredNotifications(const QStringList& identifiers) = 0;
};

// The stand-in: notifications.json under the simulated machine's root records what the centre
// holds (see macsim's README): the permission, pending requests with their calendar trigger,
// delivered ones with whether a banner showed, and removals. Two knobs in the file:
// "deny_requests" makes the permission request denied, "silent" keeps the centre from ever
// answering a read of pending requests or an addition. Completions come later on the event loop.
class MacsimNotificationCenter final : public QObject, public NotificationCenter {
 public:
  // `frontmost` tells whether Movaro is the application in front.
  MacsimNotificationCenter(std::filesystem::path macsimRoot, std::function<bool()> frontmost);

  void setDelegate(NotificationCenterDelegate* delegate) override { delegate_ = delegate; }
  void authorizationStatus(std::function<void(NotificationAuthorization)> completion) override;
  void requestAuthorization(std::function<void(bool granted)> completion) override;
  void pendingRequestIdentifiers(std::function<void(QStringList)> completion) override;
  void add(const NotificationRequest& request, std::function<void(std::optional<QString>)> completion) override;
  void removePendingRequests(const QStringList& identifiers) override;
  void removeDeliveredNotifications(const QStringList& identifiers) override;

  // The user clicks a delivered notification: the delegate hears of it. False when none is
  // delivered under that identifier.
  bool click(const QString& identifier);

 private:
  void later(std::function<void()> job);
  bool silent() const;
  void deliver(const NotificationRequest& request, bool banner);
  void remove(const char* list, const QStringList& identifiers);

  std::filesystem::path root_;
  std::function<bool()> frontmost_;
  NotificationCenterDelegate* delegate_ = nullptr;
};

}  // namespace movaro::runner
