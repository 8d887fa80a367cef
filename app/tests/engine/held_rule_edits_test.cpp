/*
 * Tests that HeldRuleEdits queues rule upserts and removals against a DefaultUserRuleBook and, on
 * replay, applies them in order to a stored rule list, then empties itself. The Fixture hands out
 * sequential ids and collects the texts of edits dropped at replay. An invalid domain throws at
 * upsert time, while a clash with a stored rule only shows up at replay.
 */
#include "core/engine/held_rule_edits.h"

#include <gtest/gtest.h>

#include "core/config/user_rule_book.h"
#include "core/model/failure.h"

namespace movaro {
namespace {

UserRule rule(const char* id, const char* domain, UserRuleAction action) {
  return UserRule{QString::fromUtf8(id), QString::fromUtf8(domain), action};
}

struct Fixture {
  DefaultUserRuleBook book;
  HeldRuleEdits held;
  int ids = 0;
  QStringList dropped;
  // Ids count up per call, so the second test's shop.example edit takes rule-new-1 and
  // maps.example rule-new-2, even though the shop edit is later dropped.
  std::function<QString()> newId = [this] { return QStringLiteral("rule-new-%1").arg(++ids); };

  QList<UserRule> replay(const QList<UserRule>& stored) {
    return held.replay(book, stored, [this](const QString& text) { dropped.append(text); });
  }
};

const QList<UserRule> kStored = {rule("rule-a", "shop.example", UserRuleAction::direct),
                                 rule("rule-b", "video.example", UserRuleAction::proxy)};

TEST(HeldRuleEdits, ReplayKeepsTheStoredRulesAndAppliesEditsInOrder) {
  Fixture f;
  f.held.upsert(f.book, UserRuleAction::proxy, QStringLiteral("News.Example"), std::nullopt, f.newId);
  f.held.remove(QStringLiteral("rule-a"));
  // Naming rule-new-1 edits the held new rule instead of adding one, so replay yields a single
  // news.example rule with the later action.
  f.held.upsert(f.book, UserRuleAction::direct, QStringLiteral("news.example"), QStringLiteral("rule-new-1"), f.newId);
  EXPECT_FALSE(f.held.isEmpty());

  EXPECT_EQ(f.replay(kStored), (QList<UserRule>{rule("rule-b", "video.example", UserRuleAction::proxy),
                                                rule("rule-new-1", "news.example", UserRuleAction::direct)}));
  EXPECT_TRUE(f.dropped.isEmpty());
  EXPECT_TRUE(f.held.isEmpty());
  // Replay drains the held edits, so a second replay returns the stored list unchanged.
  EXPECT_EQ(f.replay(kStored), kStored);  // nothing held any more
}

TEST(HeldRuleEdits, InvalidDomainFailsAtOnceAndAClashWithAStoredRuleIsDroppedAtReplay) {
  Fixture f;
  EXPECT_THROW(f.held.upsert(f.book, UserRuleAction::proxy, QStringLiteral("not a domain"), std::nullopt, f.newId),
               MovaroFailure);
  EXPECT_TRUE(f.held.isEmpty());

  f.held.upsert(f.book, UserRuleAction::proxy, QStringLiteral("shop.example"), std::nullopt, f.newId);
  f.held.upsert(f.book, UserRuleAction::direct, QStringLiteral("maps.example"), std::nullopt, f.newId);
  const QList<UserRule> replayed = f.replay(kStored);
  EXPECT_EQ(replayed, QList<UserRule>(kStored) << rule("rule-new-2", "maps.example", UserRuleAction::direct));
  // A clashing edit is skipped with a "code: message" text while the other edits still apply.
  EXPECT_EQ(f.dropped, QStringList{QStringLiteral("duplicateRule: 这个网站已经有一条规则")});
}

}  // namespace
}  // namespace movaro
