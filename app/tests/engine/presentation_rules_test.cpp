/*
 * Table-driven tests for EngineRules and DefaultPresentationRules. They cover turning subscription
 * traffic counters from bytes into gigabytes and picking among node names, a status line and the
 * subscription header when building metadata. They also cover mapping the connection layer phase
 * to a displayed phase, and deciding when plan information calls for a failure message. A
 * FakeScheduler sets the local time zone for SystemLocalCalendar, so dates taken from node names
 * resolve to fixed instants.
 */
#include <gtest/gtest.h>

#include <QTimeZone>

#include "core/async/fake_scheduler.h"
#include "core/engine/presentation_rules.h"
#include "core/runtime/local_calendar.h"

namespace movaro {
namespace {

// 2^30 bytes; gigabyte figures are byte counts divided by this, e.g. a download of 3 * kGiB gives
// 3.0.
constexpr std::int64_t kGiB = 1073741824;

// Dereferences the parse result unchecked, so only valid ISO strings may be passed.
Instant utc(const char* iso) { return *Instant::fromIsoString(QString::fromLatin1(iso)); }

TEST(EngineRules, GigabytesFollowsTotalAndUsage) {
  struct Case {
    const char* name;
    std::optional<SubscriptionUserInfo> info;
    std::optional<double> total;
    std::optional<double> used;
  };
  // Upload plus download of max each would overflow int64; the expected used figure is max / kGiB,
  // so the sum saturates at max instead of wrapping.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Read across the cases: a total of 0 counts as no total; any set counter gives a used figure;
  // zero counters give 0.0 used only when a real total is known, and nothing without one.
  const Case cases[] = {
      {"no information", std::nullopt, std::nullopt, std::nullopt},
      {"total 0, nothing used", SubscriptionUserInfo{.upload = 0, .download = 0, .total = 0}, std::nullopt,
       std::nullopt},
      {"total 0 with usage", SubscriptionUserInfo{.upload = kGiB, .total = 0}, std::nullopt, 1.0},
      {"usage without total", SubscriptionUserInfo{.download = 3 * kGiB}, std::nullopt, 3.0},
      {"nothing used of a total", SubscriptionUserInfo{.upload = 0, .download = 0, .total = 10 * kGiB}, 10.0, 0.0},
      {"no counters", SubscriptionUserInfo{.total = 2 * kGiB}, 2.0, std::nullopt},
      {"overflowing sum saturates", SubscriptionUserInfo{.upload = max, .download = max},
       std::nullopt, static_cast<double>(max) / kGiB},
  };
  for (const Case& c : cases) {
    const TrafficGigabytes result = EngineRules::gigabytes(c.info);
    EXPECT_EQ(result.totalGb, c.total) << c.name;
    EXPECT_EQ(result.usedGb, c.used) << c.name;
  }
}

TEST(EngineRules, MetadataTakesRemainingOnlyWithoutBothFigures) {
  FakeScheduler scheduler;
  SystemLocalCalendar calendar(scheduler);
  const NodeTextInfo names{.remainingBytes = 5 * kGiB};
  const SubscriptionStatusInfo status{.remaining = 7 * kGiB};

  // Usage without a total: the status line's remaining figure wins over the node names'.
  auto m = EngineRules::metadata(names, status, SubscriptionUserInfo{.upload = kGiB, .download = kGiB}, calendar);
  EXPECT_EQ(m.usedGb, 2.0);
  EXPECT_FALSE(m.totalGb);
  EXPECT_EQ(m.remainingGb, 7.0);

  // Without a status line, the node names' 5 GiB remaining figure is used.
  m = EngineRules::metadata(names, std::nullopt, SubscriptionUserInfo{.upload = kGiB}, calendar);
  EXPECT_EQ(m.remainingGb, 5.0);

  // Total and usage known: no remaining figure, whatever the status line says.
  m = EngineRules::metadata(names, status, SubscriptionUserInfo{.upload = kGiB, .total = 4 * kGiB}, calendar);
  EXPECT_EQ(m.totalGb, 4.0);
  EXPECT_EQ(m.usedGb, 1.0);
  EXPECT_FALSE(m.remainingGb);

  // No header: the status line's counters stand in for it.
  m = EngineRules::metadata(std::nullopt, SubscriptionStatusInfo{.upload = kGiB, .total = 8 * kGiB}, std::nullopt,
                            calendar);
  // Status line counters: 8 GiB total, 1 GiB uploaded, so 1.0 used.
  EXPECT_EQ(m.totalGb, 8.0);
  EXPECT_EQ(m.usedGb, 1.0);
}

TEST(EngineRules, MetadataExpiryTakesTheFirstSourceThatSaysSomething) {
  FakeScheduler scheduler;
  // A zone at UTC+8, so noon local on the named day is 04:00 UTC in the expected instant below.
  scheduler.setLocalTimeZone(QTimeZone("Asia/Shanghai"));
  SystemLocalCalendar calendar(scheduler);
  const NodeTextInfo namedDate{.expire = NodeTextExpire{NodeTextExpireDate{2025, 3, 2}}};
  const SubscriptionStatusInfo longTerm{.expire = NodeTextExpire{NodeTextExpireLongTerm{}}};
  const Instant headerExpiry = utc("2025-06-01T00:00:00Z");

  // The header's explicit expiry wins over both the node names' date and the status line's
  // long-term marker.
  auto m = EngineRules::metadata(namedDate, longTerm, SubscriptionUserInfo{.expire = headerExpiry}, calendar);
  EXPECT_EQ(m.expiresAt, headerExpiry);
  EXPECT_FALSE(m.expiresNever);

  // The header's never-expires flag also wins, leaving expiresAt empty.
  m = EngineRules::metadata(namedDate, longTerm, SubscriptionUserInfo{.expireNever = true}, calendar);
  EXPECT_FALSE(m.expiresAt);
  EXPECT_TRUE(m.expiresNever);

  // A date from node names is noon local time of that day.
  m = EngineRules::metadata(namedDate, longTerm, SubscriptionUserInfo{}, calendar);
  EXPECT_EQ(m.expiresAt, utc("2025-03-02T04:00:00Z"));

  // Only the status line's long-term marker is left, so the subscription never expires.
  m = EngineRules::metadata(std::nullopt, longTerm, std::nullopt, calendar);
  EXPECT_TRUE(m.expiresNever);
  EXPECT_FALSE(m.expiresAt);

  // No source says anything: neither an expiry instant nor never-expires.
  m = EngineRules::metadata(std::nullopt, std::nullopt, std::nullopt, calendar);
  EXPECT_FALSE(m.expiresNever);
  EXPECT_FALSE(m.expiresAt);
}

TEST(PresentationRules, DisplayPhase) {
  const DefaultPresentationRules rules;
  const QString failure = QStringLiteral("连接失败");
  struct Case {
    ConnectionLayerPhase phase;
    std::optional<QString> failure;
    DisplayPhase shown;
  };
  // Only off with a failure shows failed; disconnecting with a failure still shows disconnected,
  // and on ignores the failure.
  const Case cases[] = {
      {ConnectionLayerPhase::connecting, failure, DisplayPhase::connecting},
      {ConnectionLayerPhase::on, failure, DisplayPhase::connected},
      {ConnectionLayerPhase::disconnecting, failure, DisplayPhase::disconnected},
      {ConnectionLayerPhase::off, failure, DisplayPhase::failed},
      {ConnectionLayerPhase::off, std::nullopt, DisplayPhase::disconnected},
  };
  for (const Case& c : cases) {
    // toName labels the failing case with its phase.
    EXPECT_EQ(rules.displayPhase(c.phase, c.failure), c.shown) << toName(c.phase).toStdString();
  }
}

TEST(PresentationRules, PlanFailureMessageOnlyForFreshInformation) {
  const DefaultPresentationRules rules;
  const Instant now = utc("2025-05-01T00:00:00Z");
  const QString expired = QStringLiteral("套餐已到期，线路可能都连不上了。");
  const QString exhausted = QStringLiteral("套餐流量已用尽，线路可能都连不上了。");
  struct Case {
    const char* name;
    std::optional<SubscriptionUserInfo> info;
    bool fresh;
    std::optional<QString> message;
  };
  // Expiry counts when expire is at or before now; traffic counts when upload plus download
  // reaches the total, e.g. 5 + 5 of 10 or 11 of 10. Expiry is checked first, and stale
  // information, a missing total or no information gives no message.
  const Case cases[] = {
      {"expired at now", SubscriptionUserInfo{.expire = now}, true, expired},
      {"expires later", SubscriptionUserInfo{.expire = now + std::chrono::seconds(1)}, true, std::nullopt},
      {"used up", SubscriptionUserInfo{.upload = 5, .download = 5, .total = 10}, true, exhausted},
      {"overdrawn counts as used up", SubscriptionUserInfo{.download = 11, .total = 10}, true, exhausted},
      {"expiry before traffic", SubscriptionUserInfo{.download = 10, .total = 10, .expire = now}, true, expired},
      {"stale information", SubscriptionUserInfo{.download = 10, .total = 10}, false, std::nullopt},
      {"no total", SubscriptionUserInfo{.download = 10}, true, std::nullopt},
      {"no information", std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules.planFailureMessage(c.info, c.fresh, now), c.message) << c.name;
  }
}

}  // namespace
}  // namespace movaro
