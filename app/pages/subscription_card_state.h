#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTimeZone>
#include <optional>

namespace movaro {

class Subscription;
namespace l10n {
class AppLocalizations;
}

// A GB value when present, finite and not negative.
std::optional<double> validGb(const std::optional<double>& value);

// 2.25 -> "2.3", 1.96 -> "2", 0.04 -> "0"; always "." as the separator.
QString formatGigabytes(double gb);

// "2.3 GB", or "N/A" when absent.
QString formatGb(const l10n::AppLocalizations& l10n, const std::optional<double>& gb);

// 2025-03-07 in `zone`, or "N/A".
QString formatDate(const l10n::AppLocalizations& l10n, const std::optional<QDateTime>& at, const QTimeZone& zone);

QString formatExpiry(const std::optional<QDateTime>& expiresAt, const l10n::AppLocalizations& l10n, bool expiresNever,
                     const QTimeZone& zone);

// "18:05" on `today`, else "2025-03-07 18:05"; "N/A" when absent.
QString formatUpdated(const l10n::AppLocalizations& l10n, const std::optional<QDateTime>& at, QDate today,
                      const QTimeZone& zone);

enum class CardWarning { updateFailed, usedUp, low, expired, expiring };

// What a subscription card shows, worked out from its view model on the local date `today`.
struct SubscriptionCardState {
  std::optional<double> used;
  std::optional<double> total;
  std::optional<double> remaining;
  std::optional<double> fraction;
  // Calendar days from today to the expiry date, both in the local zone.
  std::optional<qint64> days;
  bool expired = false;
  bool expiring = false;
  bool usedUp = false;
  bool low = false;
  bool showMetrics = false;
  QList<CardWarning> warnings;

  bool dangerBar() const { return usedUp || expired; }
  bool dangerWarning() const { return usedUp || expired || warnings.contains(CardWarning::updateFailed); }
};

SubscriptionCardState subscriptionCardState(const Subscription& subscription, QDate today, const QTimeZone& zone);

QString warningText(const l10n::AppLocalizations& l10n, const QList<CardWarning>& warnings);

}  // namespace movaro
