/*
 * Checks subscriptionCardState and the gigabyte, expiry and update-time formatters.
 * subscriptionCardState turns a Subscription, today's date and a time zone into the card's
 * remaining amount, used fraction, flags, ordered warnings and whether metrics show. Every call is
 * given today and the zone, so no result depends on a real clock. Where possible the cases are
 * table-driven, and each failure is tagged with its case name.
 */
#include <QTimeZone>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "core/async/fake_scheduler.h"
#include "l10n/app_language.h"
#include "l10n/generated/app_localizations.h"
#include "models/movaro_models.h"
#include "pages/subscription_card_state.h"

namespace movaro {
namespace {

const QTimeZone kUtc = QTimeZone::utc();
const QDate kToday(2025, 6, 10);

// Builds a minimal subscription with only the traffic fields set. Expiry, error and the
// never-expires flag stay as the constructor leaves them.
Subscription sub(std::optional<double> used, std::optional<double> total, std::optional<double> remaining = {}) {
  Subscription s(QStringLiteral("id"), QStringLiteral("Provider"), QStringLiteral("https://p.example/sub"), {});
  s.usedGb = used;
  s.totalGb = total;
  s.remainingGb = remaining;
  return s;
}

// Sets an expiry at 09:00 UTC on a day `days` away from kToday, so state.days should equal the
// argument and no traffic data is present.
Subscription expiringIn(int days) {
  Subscription s = sub(std::nullopt, std::nullopt);
  s.expiresAt = QDateTime(kToday.addDays(days), QTime(9, 0), kUtc);
  return s;
}

TEST(SubscriptionCardState, TrafficStates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Subscription sub;
    std::optional<double> remaining;
    std::optional<double> fraction;
    bool usedUp;
    bool low;
    QList<CardWarning> warnings;
  };
  // Remaining is total minus used, floored at 0 (120 of 100 gives 0), and the fraction is capped
  // at 1.0; a zero total counts as used up. At 10 GB left the card is not low, at 5 it is. Without
  // a valid used value the provider's remaining is taken as given and no fraction exists. A
  // negative total or an infinite remaining yields nothing.
  const Case cases[] = {
      {"95 of 100", sub(95, 100), 5, 0.95, false, true, {CardWarning::low}},
      {"90 of 100", sub(90, 100), 10, 0.9, false, false, {}},
      {"120 of 100", sub(120, 100), 0, 1.0, true, false, {CardWarning::usedUp}},
      {"total zero", sub(3, 0), 0, 1.0, true, false, {CardWarning::usedUp}},
      {"no used, provider remaining", sub(std::nullopt, 100, 5), 5, std::nullopt, false, true, {CardWarning::low}},
      {"invalid used", sub(nan, 100, 50), 50, std::nullopt, false, false, {}},
      {"negative total", sub(10, -1), std::nullopt, std::nullopt, false, false, {}},
      {"infinite remaining", sub(std::nullopt, std::nullopt, inf), std::nullopt, std::nullopt, false, false, {}},
  };
  for (const Case& c : cases) {
    const SubscriptionCardState state = subscriptionCardState(c.sub, kToday, kUtc);
    EXPECT_EQ(state.remaining, c.remaining) << c.name;
    EXPECT_EQ(state.fraction, c.fraction) << c.name;
    EXPECT_EQ(state.usedUp, c.usedUp) << c.name;
    EXPECT_EQ(state.low, c.low) << c.name;
    EXPECT_EQ(state.warnings, c.warnings) << c.name;
    // For traffic alone the red bar shows exactly when the data is used up, never when it is
    // merely low.
    EXPECT_EQ(state.dangerBar(), c.usedUp) << c.name;
  }
}

TEST(SubscriptionCardState, ExpiryWarnings) {
  struct Case {
    int days;
    QList<CardWarning> warnings;
  };
  // Day 0 and day 3 both warn that the subscription is expiring, day 4 does not; a past day
  // switches the warning to expired.
  const Case cases[] = {
      {-1, {CardWarning::expired}}, {0, {CardWarning::expiring}}, {3, {CardWarning::expiring}}, {4, {}}};
  for (const Case& c : cases) {
    const SubscriptionCardState state = subscriptionCardState(expiringIn(c.days), kToday, kUtc);
    EXPECT_EQ(state.days, c.days);
    EXPECT_EQ(state.warnings, c.warnings) << c.days;
  }
  // 1 of 100 GB is far from used up, so the red bar here comes from the expiry alone.
  Subscription expiredWithBar = expiringIn(-1);
  expiredWithBar.usedGb = 1;
  expiredWithBar.totalGb = 100;
  EXPECT_TRUE(subscriptionCardState(expiredWithBar, kToday, kUtc).dangerBar());
}

TEST(SubscriptionCardState, WarningsCombineInOrder) {
  Subscription s = expiringIn(2);
  s.usedGb = 95;
  s.totalGb = 100;
  s.error = QStringLiteral("订阅更新失败");
  const SubscriptionCardState state = subscriptionCardState(s, kToday, kUtc);
  // The order is fixed: update failure first, then traffic, then expiry.
  EXPECT_EQ(state.warnings, (QList<CardWarning>{CardWarning::updateFailed, CardWarning::low, CardWarning::expiring}));
  EXPECT_TRUE(state.dangerWarning());
  const auto en = l10n::lookupAppLocalizations(l10n::appLanguageLocale(AppLanguage::english));
  // warningText joins the localized labels in the same order, separated by a middle dot.
  EXPECT_EQ(warningText(*en, state.warnings),
            QStringLiteral("Update failed; showing the last saved info · Low data · Expires soon"));
}

TEST(SubscriptionCardState, NoInformationHidesTheMetrics) {
  Subscription bare = sub(std::nullopt, std::nullopt);
  // With no traffic, no expiry and no never-expires flag, the card hides its metrics and raises no
  // warnings. An error alone still warns.
  EXPECT_FALSE(subscriptionCardState(bare, kToday, kUtc).showMetrics);
  EXPECT_TRUE(subscriptionCardState(bare, kToday, kUtc).warnings.isEmpty());
  bare.error = QStringLiteral("x");
  EXPECT_EQ(subscriptionCardState(bare, kToday, kUtc).warnings, QList<CardWarning>{CardWarning::updateFailed});
  // Presence alone counts for the provider's remaining value, valid or not.
  EXPECT_TRUE(subscriptionCardState(sub(std::nullopt, std::nullopt, -5), kToday, kUtc).showMetrics);
  // An explicit never-expires flag counts as information too, so metrics show even with no traffic
  // data.
  Subscription never = sub(std::nullopt, std::nullopt);
  never.expiresNever = true;
  EXPECT_TRUE(subscriptionCardState(never, kToday, kUtc).showMetrics);
}

// Across the change to summer time one local day has 23 hours; days still count by the calendar.
TEST(SubscriptionCardState, ExpiryDaysCountCalendarDaysAcrossDaylightSaving) {
  const QTimeZone berlin("Europe/Berlin");
  ASSERT_TRUE(berlin.isValid());
  FakeScheduler scheduler;
  scheduler.setLocalTimeZone(berlin);
  // Today is read from the fake scheduler's clock in the Berlin zone.
  auto today = [&] { return scheduler.toLocalDateTime(scheduler.now()).date(); };

  // 2026-03-29 has 23 hours in Berlin.
  scheduler.setWallClock(*Instant::fromDateTime(QDateTime(QDate(2026, 3, 27), QTime(10, 0), berlin)));
  Subscription fourAhead = sub(std::nullopt, std::nullopt);
  fourAhead.expiresAt = QDateTime(QDate(2026, 3, 31), QTime(9, 0), berlin);
  const SubscriptionCardState ahead = subscriptionCardState(fourAhead, today(), scheduler.localTimeZone());
  // This span contains the 23-hour day and is shorter than four full 24-hour days. The count is
  // still 4 calendar days, one past the expiring window.
  EXPECT_EQ(ahead.days, 4);
  EXPECT_TRUE(ahead.warnings.isEmpty());

  scheduler.setWallClock(*Instant::fromDateTime(QDateTime(QDate(2026, 3, 30), QTime(10, 0), berlin)));
  Subscription yesterday = sub(std::nullopt, std::nullopt);
  yesterday.expiresAt = QDateTime(QDate(2026, 3, 29), QTime(12, 0), berlin);
  const SubscriptionCardState past = subscriptionCardState(yesterday, today(), scheduler.localTimeZone());
  // An expiry on the short day, seen the day after, is one calendar day back and so counts as
  // expired.
  EXPECT_EQ(past.days, -1);
  EXPECT_EQ(past.warnings, QList<CardWarning>{CardWarning::expired});
}

TEST(SubscriptionFormatters, GigabytesDatesAndTimes) {
  const std::pair<double, const char*> gigabytes[] = {
      {2.25, "2.3"}, {1.96, "2"}, {0.04, "0"}, {12, "12"}, {12.34, "12.3"}, {1024.05, "1024.1"}};
  // Amounts show with one decimal and a trailing zero dropped: 1.96 rounds to 2.0 and shows as 2,
  // and 0.04 shows as 0.
  for (const auto& [gb, text] : gigabytes) EXPECT_EQ(formatGigabytes(gb), QString::fromLatin1(text)) << gb;

  const auto en = l10n::lookupAppLocalizations(l10n::appLanguageLocale(AppLanguage::english));
  const auto zh = l10n::lookupAppLocalizations(l10n::appLanguageLocale(AppLanguage::simplifiedChinese));
  EXPECT_EQ(formatGb(*en, 2.25), QStringLiteral("2.3 GB"));
  // A missing amount reads N/A rather than 0 GB.
  EXPECT_EQ(formatGb(*en, std::nullopt), QStringLiteral("N/A"));

  const QDateTime march7(QDate(2025, 3, 7), QTime(18, 5), kUtc);
  EXPECT_EQ(formatExpiry(march7, *en, false, kUtc), QStringLiteral("2025-03-07"));
  // With no date, the never-expires flag chooses No expiry; without the flag the text is N/A.
  EXPECT_EQ(formatExpiry(std::nullopt, *en, true, kUtc), QStringLiteral("No expiry"));
  EXPECT_EQ(formatExpiry(std::nullopt, *en, false, kUtc), QStringLiteral("N/A"));
  EXPECT_EQ(formatExpiry(std::nullopt, *zh, true, kUtc), zh->subsNoExpiry());

  // Only the time shows when the update falls on the given today; otherwise the date and time
  // show.
  EXPECT_EQ(formatUpdated(*en, march7, QDate(2025, 3, 7), kUtc), QStringLiteral("18:05"));
  EXPECT_EQ(formatUpdated(*en, march7, QDate(2025, 3, 8), kUtc), QStringLiteral("2025-03-07 18:05"));
  EXPECT_EQ(formatUpdated(*en, std::nullopt, kToday, kUtc), QStringLiteral("N/A"));
  // The same instant shown on the local calendar of another zone.
  EXPECT_EQ(formatUpdated(*en, march7, QDate(2025, 3, 8), QTimeZone("Asia/Shanghai")), QStringLiteral("02:05"));
}

}  // namespace
}  // namespace movaro
