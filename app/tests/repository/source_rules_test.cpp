/*
 * Exercises the pure rules for a subscription source: which name it shows, when its usage info
 * counts as fresh, and when an automatic update is due. Every case calls a static member of
 * SubscriptionSourceRules with fixed inputs and instants, so no scheduler, store or network is
 * involved.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "core/subscription/subscription_rules.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using Rules = SubscriptionSourceRules;

// As the cases show, an edited custom name wins, while an added one yields to the profile title
// and then to the remarks. With no name source recorded and nothing else set, the custom name is
// used. An empty custom name counts as absent and falls through to the URL host. A string that is
// not a URL comes back unchanged.
TEST(SubscriptionSourceRules, ResolvedNameTakesTheFirstThatApplies) {
  const QString url = QStringLiteral("https://panel.example.com/sub?token=x");
  const auto added = std::optional(CustomNameSource::added);
  const auto edited = std::optional(CustomNameSource::edited);
  const std::optional<QString> none;
  const std::optional<QString> custom = QStringLiteral("自定义");
  const std::optional<QString> title = QStringLiteral("标题");
  const std::optional<QString> remarks = QStringLiteral("备注");
  EXPECT_EQ(Rules::resolvedName(custom, edited, title, remarks, url), QStringLiteral("自定义"));
  EXPECT_EQ(Rules::resolvedName(custom, added, title, remarks, url), QStringLiteral("标题"));
  EXPECT_EQ(Rules::resolvedName(custom, added, QString(), remarks, url), QStringLiteral("备注"));
  EXPECT_EQ(Rules::resolvedName(custom, std::nullopt, none, none, url), QStringLiteral("自定义"));
  EXPECT_EQ(Rules::resolvedName(QString(), edited, none, none, url), QStringLiteral("panel.example.com"));
  EXPECT_EQ(Rules::resolvedName(none, std::nullopt, none, none, QStringLiteral("not a url")), QStringLiteral("not a url"));

  // displayName reads the same inputs from a source's own fields. Here the added custom name
  // yields to the profile title.
  SubscriptionSource source;
  source.url = url;
  source.profile = SubscriptionProfile{title, std::nullopt};
  source.customName = custom;
  source.customNameSource = added;
  EXPECT_EQ(Rules::displayName(source), QStringLiteral("标题"));
}

TEST(SubscriptionSourceRules, FreshnessAndDueTimes) {
  const Instant fetched = Instant::fromMillisSinceEpoch(1735725600000);  // 2025-01-01T10:00Z
  // Usage info is fresh only when the flag is true and now lies within 24 h after the fetch, with
  // both ends inclusive. A fetch time in the future, a false flag or no fetch time means not
  // fresh.
  EXPECT_TRUE(Rules::userInfoIsFresh(fetched, true, fetched + 24h));
  EXPECT_FALSE(Rules::userInfoIsFresh(fetched, true, fetched + 24h + 1us));
  EXPECT_FALSE(Rules::userInfoIsFresh(fetched, true, fetched - 1us));
  EXPECT_FALSE(Rules::userInfoIsFresh(fetched, false, fetched));
  EXPECT_FALSE(Rules::userInfoIsFresh(std::nullopt, true, fetched));

  SubscriptionSource source;
  source.userInfo = SubscriptionUserInfo{};
  source.userInfoFetchedAt = fetched;
  EXPECT_TRUE(Rules::sourceUserInfoIsFresh(source, fetched + 1h));

  // With a 6 h frequency, the update is due exactly 6 h after the last refresh, and 1 s earlier it
  // is not.
  source.frequencyHours = 6;
  EXPECT_TRUE(Rules::isDueForAutoUpdate(source, fetched));  // never refreshed
  source.lastRefreshedAt = fetched;
  EXPECT_FALSE(Rules::isDueForAutoUpdate(source, fetched + 6h - 1s));
  EXPECT_TRUE(Rules::isDueForAutoUpdate(source, fetched + 6h));
  EXPECT_TRUE(Rules::isDueForAutoUpdate(source, fetched - 1h));  // the clock went back
  // With autoUpdate off, nothing is due, even 48 h later.
  source.autoUpdate = false;
  EXPECT_FALSE(Rules::isDueForAutoUpdate(source, fetched + 48h));
}

}  // namespace
}  // namespace movaro
