/*
 * Checks mergeEarlierState, which joins a state set aside earlier into the live one, through a
 * table of cases. idsOf flattens each list into a comparable string: subscriptions as id@host and
 * rules as id:domain:action. Every case also checks the merged lists, picked tag, fetch revision
 * and schema version. Merging the same earlier state a second time must change nothing.
 */
#include "core/storage/earlier_state_merge.h"

#include <gtest/gtest.h>

namespace movaro {
namespace {

SubscriptionSource source(const char* id, const char* url) {
  SubscriptionSource s;
  s.id = QString::fromUtf8(id);
  s.url = QString::fromUtf8(url);
  return s;
}

UserRule rule(const char* id, const char* domain, UserRuleAction action = UserRuleAction::proxy) {
  return UserRule{QString::fromUtf8(id), QString::fromUtf8(domain), action};
}

QString idsOf(const QList<SubscriptionSource>& sources) {
  QStringList ids;
  for (const SubscriptionSource& s : sources) ids.append(s.id + u'@' + s.url.section(u'/', 2, 2));
  return ids.join(u' ');
}

QString idsOf(const QList<UserRule>& rules) {
  QStringList ids;
  for (const UserRule& r : rules) ids.append(r.id + u':' + r.domain + u':' + toName(r.action));
  return ids.join(u' ');
}

// What was set aside joins what there is now: both lists, the earlier-only items first; an item
// both hold (by id, or by address or site) is the one of now; the pick of now, else the earlier one.
TEST(EarlierStateMerge, KeepsBothAndTheItemsOfNowWhereBothHoldOne) {
  struct Case {
    const char* name;
    PersistedState live;
    PersistedState earlier;
    QString subscriptions;
    QString rules;
    std::optional<QString> selected;
    int fetchRevision;
  };
  // The revision defaults to kCurrentFetchRevision, so only the last case gives a state an older
  // one.
  const auto state = [](QList<SubscriptionSource> subs, QList<UserRule> rules, std::optional<QString> selected,
                        int revision = PersistedState::kCurrentFetchRevision) {
    PersistedState s;
    s.subscriptions = std::move(subs);
    s.userRules = std::move(rules);
    s.selectedTag = std::move(selected);
    s.subscriptionFetchRevision = revision;
    return s;
  };
  // In the address-or-site case, the live rule *.X.example displaces the earlier x.example, so the
  // site match ignores case and a leading "*.". z.example matches nothing and stays. The other
  // cases expect revision 2 from the default. When the earlier state holds revision 1, the merge
  // keeps 1. The picked tag is now's, else the earlier one, as in the different-items case.
  const QList<Case> cases = {
      {"nothing now", {}, state({source("e1", "https://a.example/s")}, {rule("r1", "x.example")}, "a-1"),
       "e1@a.example", "r1:x.example:proxy", "a-1", 2},
      {"nothing earlier", state({source("l1", "https://b.example/s")}, {rule("r2", "y.example")}, "b-1"), {},
       "l1@b.example", "r2:y.example:proxy", "b-1", 2},
      {"different items: the earlier first",
       state({source("l1", "https://b.example/s")}, {rule("r2", "y.example")}, std::nullopt),
       state({source("e1", "https://a.example/s"), source("e2", "https://c.example/s")}, {rule("r1", "x.example")},
             "a-1"),
       "e1@a.example e2@c.example l1@b.example", "r1:x.example:proxy r2:y.example:proxy", "a-1", 2},
      {"the same id: the one of now",
       state({source("s1", "https://new.example/s")}, {rule("r1", "x.example", UserRuleAction::direct)}, "n-1"),
       state({source("s1", "https://old.example/s")}, {rule("r1", "x.example")}, "o-1"), "s1@new.example",
       "r1:x.example:direct", "n-1", 2},
      {"the same address or site under another id: the one of now",
       state({source("l1", "https://a.example/s")}, {rule("r9", "*.X.example")}, std::nullopt),
       state({source("e1", "https://a.example/s")}, {rule("r1", "x.example"), rule("r2", "z.example")}, "a-1"),
       "l1@a.example", "r2:z.example:proxy r9:*.X.example:proxy", "a-1", 2},
      {"an older fetch revision earlier is kept, so its refetch still runs",
       state({source("l1", "https://b.example/s")}, {}, "b-1"),
       state({source("e1", "https://a.example/s")}, {}, "a-1", 1), "e1@a.example l1@b.example", "", "b-1", 1},
  };
  for (const Case& c : cases) {
    const PersistedState merged = mergeEarlierState(c.live, c.earlier);
    EXPECT_EQ(idsOf(merged.subscriptions), c.subscriptions) << c.name;
    EXPECT_EQ(idsOf(merged.userRules), c.rules) << c.name;
    EXPECT_EQ(merged.selectedTag, c.selected) << c.name;
    EXPECT_EQ(merged.subscriptionFetchRevision, c.fetchRevision) << c.name;
    EXPECT_EQ(merged.schemaVersion, PersistedState::kSchemaVersion) << c.name;
    // Merging the same earlier state again changes nothing.
    EXPECT_EQ(mergeEarlierState(merged, c.earlier), merged) << c.name;
  }
}

}  // namespace
}  // namespace movaro
