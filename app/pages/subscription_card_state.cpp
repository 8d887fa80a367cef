/*
 * Derives what a subscription card shows from a Subscription: cleaned gigabyte figures, days to
 * expiry, warning flags and an ordered warning list. It also holds the formatters the card uses
 * for sizes, dates and update times. subscriptionCardState works only on values passed through
 * validGb, so negative or non-finite inputs count as not provided. warningText then turns the list
 * into one line. Dates are converted to the given zone, and today is passed in rather than read
 * from a clock.
 */
#include "pages/subscription_card_state.h"

#include <algorithm>
#include <cmath>

#include "l10n/generated/app_localizations.h"
#include "models/movaro_models.h"

namespace movaro {

std::optional<double> validGb(const std::optional<double>& value) {
  // NaN, infinities and negatives all become empty, so later arithmetic sees only finite,
  // non-negative values.
  if (!value || !std::isfinite(*value) || *value < 0) return std::nullopt;
  return value;
}

QString formatGigabytes(double gb) {
  // Rounds to one decimal and drops a zero decimal: 12.04 becomes 12.0 and prints "12", while
  // 12.36 becomes 12.4 and prints "12.4".
  const double v = std::round(gb * 10) / 10;
  if (v == std::round(v)) return QString::number(v, 'f', 0);
  return QString::number(v, 'f', 1);
}

QString formatGb(const l10n::AppLocalizations& l10n, const std::optional<double>& gb) {
  if (!gb) return l10n.commonNotProvided();
  return formatGigabytes(*gb) + QStringLiteral(" GB");
}

QString formatDate(const l10n::AppLocalizations& l10n, const std::optional<QDateTime>& at, const QTimeZone& zone) {
  if (!at) return l10n.commonNotProvided();
  const QDate date = at->toTimeZone(zone).date();
  // The month and day are padded to two digits, so month 3 and day 7 end in "-03-07".
  return QStringLiteral("%1-%2-%3")
      .arg(date.year())
      .arg(date.month(), 2, 10, QLatin1Char('0'))
      .arg(date.day(), 2, 10, QLatin1Char('0'));
}

QString formatExpiry(const std::optional<QDateTime>& expiresAt, const l10n::AppLocalizations& l10n, bool expiresNever,
                     const QTimeZone& zone) {
  // The no-expiry text is used only when there is no date; a date wins even when expiresNever is
  // set.
  if (!expiresAt && expiresNever) return l10n.subsNoExpiry();
  return formatDate(l10n, expiresAt, zone);
}

QString formatUpdated(const l10n::AppLocalizations& l10n, const std::optional<QDateTime>& at, QDate today,
                      const QTimeZone& zone) {
  if (!at) return l10n.commonNotProvided();
  const QDateTime local = at->toTimeZone(zone);
  const QString time = local.time().toString(QStringLiteral("HH:mm"));
  // An update from today shows only its time; older ones get the date in front.
  if (local.date() == today) return time;
  return formatDate(l10n, local, zone) + u' ' + time;
}

SubscriptionCardState subscriptionCardState(const Subscription& sub, QDate today, const QTimeZone& zone) {
  SubscriptionCardState state;
  state.used = validGb(sub.usedGb);
  state.total = validGb(sub.totalGb);
  const bool both = state.used && state.total;
  if (both) {
    // With both figures, remaining is recomputed and clamped, and the reported remainingGb is
    // ignored: 12 used of a 10 total gives 0, not -2.
    state.remaining = std::clamp(*state.total - *state.used, 0.0, *state.total);
    // A zero total counts as full, giving 1.0 instead of dividing by zero.
    state.fraction = *state.total == 0 ? 1.0 : std::clamp(*state.used / *state.total, 0.0, 1.0);
  } else {
    state.remaining = validGb(sub.remainingGb);
  }
  // Calendar days, not 24-hour spans: a day of 23 or 25 hours still counts as one.
  if (sub.expiresAt) state.days = today.daysTo(sub.expiresAt->toTimeZone(zone).date());
  state.expired = state.days && *state.days < 0;
  // Expiring covers today through three days ahead: 3 days is expiring, 4 gets no warning, and -1
  // is expired.
  state.expiring = state.days && *state.days >= 0 && *state.days <= 3;
  state.usedUp = both && *state.used >= *state.total;
  // Low means under a tenth left: 0.9 of 10 GB is low, 1.0 is not. A used-up plan is never also
  // low.
  state.low = !state.usedUp && state.remaining && state.total && *state.total > 0 &&
              *state.remaining / *state.total < 0.1;

  // The order is the update failure first, then at most one data warning, then at most one date
  // warning.
  if (sub.error) state.warnings.append(CardWarning::updateFailed);
  if (state.usedUp) {
    state.warnings.append(CardWarning::usedUp);
  } else if (state.low) {
    state.warnings.append(CardWarning::low);
  }
  if (state.expired) {
    state.warnings.append(CardWarning::expired);
  } else if (state.expiring) {
    state.warnings.append(CardWarning::expiring);
  }
  // Metrics are hidden only when there is no usage, total, remaining or expiry information at all.
  state.showMetrics = state.used || state.total || sub.expiresAt || sub.expiresNever || sub.remainingGb;
  return state;
}

QString warningText(const l10n::AppLocalizations& l10n, const QList<CardWarning>& warnings) {
  QStringList labels;
  for (const CardWarning warning : warnings) {
    switch (warning) {
      case CardWarning::updateFailed: labels.append(l10n.subsUpdateFailed()); break;
      case CardWarning::usedUp: labels.append(l10n.subsUsedUp()); break;
      case CardWarning::low: labels.append(l10n.subsLow()); break;
      case CardWarning::expired: labels.append(l10n.subsExpired()); break;
      case CardWarning::expiring: labels.append(l10n.subsExpiring()); break;
    }
  }
  // The labels are joined with a middle dot in list order; an empty list gives an empty string.
  return labels.join(QStringLiteral(" · "));
}

}  // namespace movaro
