#pragma once

#include <cstddef>
#include <optional>

#include <QList>
#include <QSet>
#include <QString>

#include "core/async/instant.h"
#include "core/model/notification.h"
#include "core/model/subscription.h"

namespace movaro {

class LocalCalendar;

enum class ExpiryReminderKind { soon, due };

QString toName(ExpiryReminderKind value);

struct ExpiryReminder {
  QString id{};  // "subscription.expiry.<subscription id>.<kind>"
  ExpiryReminderKind kind = ExpiryReminderKind::soon;
  QString subscriptionId{};
  Instant fireAt{};
  Instant expiresAt{};
  std::optional<QString> name{};

  // "<id>@<fireAt in whole milliseconds>": a changed fire time makes a new reminder.
  QString key() const;
  // "ExpiryReminder(<id> @ <fireAt>)"
  QString toString() const;

  friend bool operator==(const ExpiryReminder&, const ExpiryReminder&) = default;
};

// Fire time ascending, ties by id.
bool byFireTime(const ExpiryReminder& a, const ExpiryReminder& b);

// What the in-process stepping planned (seen ahead of time) and delivered (handled when due).
struct ReminderLedger {
  QSet<QString> planned{};
  QSet<QString> delivered{};

  bool isEmpty() const { return planned.isEmpty() && delivered.isEmpty(); }
  // {"planned":[...],"delivered":[...]} with both lists sorted, so equal ledgers encode alike.
  QString encode() const;
  // Anything that is not a ledger object reads as the empty ledger.
  static ReminderLedger decode(const std::optional<QString>& text);

  friend bool operator==(const ReminderLedger&, const ReminderLedger&) = default;
};

std::size_t qHash(const ReminderLedger& ledger, std::size_t seed = 0) noexcept;

struct ReminderStep {
  QList<ExpiryReminder> due{};
  ReminderLedger ledger{};
  std::optional<Instant> nextWake{};
};

// Reminders of a plan's end: "soon" at 10:00 local time three calendar days before, "due" at the end.
class ExpiryReminders {
 public:
  static constexpr char kNoticeGroup[] = "subscription.expiry";

  static QList<ExpiryReminder> candidates(const QList<SubscriptionSource>& sources, const LocalCalendar& calendar);
  // The candidates still ahead of now, for a platform that schedules them itself.
  static QList<ExpiryReminder> plan(const QList<SubscriptionSource>& sources, Instant now,
                                    const LocalCalendar& calendar);
  // Which reminders are due now and when to look again. A reminder never seen ahead of time is
  // never posted; one that fell due while the application was not running is only marked.
  static ReminderStep step(const QList<ExpiryReminder>& candidates, const ReminderLedger& ledger, Instant now,
                           Instant startedAt);
  static LocalNotice render(const ExpiryReminder& reminder, const NotificationTexts& texts,
                            const LocalCalendar& calendar);
  static std::optional<QString> notificationName(const SubscriptionSource& source);
};

}  // namespace movaro
