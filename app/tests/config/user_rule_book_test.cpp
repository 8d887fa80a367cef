/*
 * Tests DefaultUserRuleBook, which turns user-typed site domains into a normalized form plus a
 * matching suffix. It also keeps a rule list free of invalid rules and of duplicate suffixes.
 * normalize() throws MovaroFailure with invalidRuleDomain, while tryNormalize() and suffixOf()
 * return empty for the same input. upsert() and remove() return new lists, and signature() gives a
 * canonical JSON text of custom rules. One shared book serves every test.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "core/config/user_rule_book.h"
#include "core/model/failure.h"

namespace movaro {
namespace {

const DefaultUserRuleBook kBook;

// Builds a rule whose action is proxy unless given.
UserRule rule(const char* id, const QString& domain, UserRuleAction action = UserRuleAction::proxy) {
  return UserRule{QString::fromLatin1(id), domain, action};
}

// Runs f and returns the MovaroFailure it throws. If f returns normally, the test is marked failed
// and an unknown-code failure is returned so later checks can still run; other exception types
// pass through.
template <typename F>
MovaroFailure failureOf(F&& f) {
  try {
    f();
  } catch (const MovaroFailure& failure) {
    return failure;
  }
  ADD_FAILURE() << "no failure";
  return MovaroFailure(FailureCode::unknown);
}

TEST(UserRuleBook, NormalizesValidDomains) {
  // 63 characters is the longest label allowed; a 64-character label is refused in the next test.
  const QString label63(63, u'a');
  // Input is trimmed, including an ideographic space and tabs, and lower-cased. A leading *. stays
  // in the normalized form but is dropped from the suffix.
  struct Case {
    QString input;
    QString normalized;
    QString suffix;
  } cases[] = {
      {QStringLiteral("  Mail.Shop.Example\n"), QStringLiteral("mail.shop.example"),
       QStringLiteral("mail.shop.example")},
      {QStringLiteral("*.shop.example"), QStringLiteral("*.shop.example"), QStringLiteral("shop.example")},
      {QStringLiteral("\u3000*.SHOP.example\t"), QStringLiteral("*.shop.example"),
       QStringLiteral("shop.example")},
      {QStringLiteral("a-b.c0"), QStringLiteral("a-b.c0"), QStringLiteral("a-b.c0")},
      {label63 + QStringLiteral(".example"), label63 + QStringLiteral(".example"),
       label63 + QStringLiteral(".example")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kBook.tryNormalize(c.input), c.normalized) << c.input.toStdString();
    EXPECT_EQ(kBook.normalize(c.input), (NormalizedRuleDomain{c.normalized, c.suffix}))
        << c.input.toStdString();
    EXPECT_EQ(kBook.suffixOf(c.input), c.suffix) << c.input.toStdString();
  }
}

TEST(UserRuleBook, RefusesInvalidDomains) {
  // 4 labels of 62 + 1 label of 1 + dots = 253 characters: the longest allowed.
  const QString label62(62, u'a');
  const QString longest = label62 + u'.' + label62 + u'.' + label62 + u'.' + label62 + QStringLiteral(".b");
  ASSERT_EQ(longest.size(), 253);
  EXPECT_TRUE(kBook.tryNormalize(longest));

  // Refused: a single label, an underscore, a hyphen at a label's end, non-ASCII, empty or blank
  // input, empty labels, a second wildcard, a trailing dot, a URL, an inner space, a 64-character
  // label and a 254-character name.
  const QStringList refused{
      QStringLiteral("shop"),
      QStringLiteral("sh_op.example"),
      QStringLiteral("-a.example"),
      QStringLiteral("a-.example"),
      QString::fromUtf8("例子.example"),
      QStringLiteral("*."),
      QStringLiteral(""),
      QStringLiteral("   \n"),
      QStringLiteral("a..example"),
      QStringLiteral("*.*.example"),
      QStringLiteral("shop.example."),
      QStringLiteral("http://shop.example/"),
      QStringLiteral("shop .example"),
      QString(64, u'a') + QStringLiteral(".example"),
      longest + QStringLiteral("b"),
      // KELVIN SIGN lower-cases to an ASCII "k": still not an ASCII domain.
      QStringLiteral("\u212Aa.example"),
  };
  for (const QString& input : refused) {
    EXPECT_FALSE(kBook.tryNormalize(input)) << input.toStdString();
    EXPECT_FALSE(kBook.suffixOf(input)) << input.toStdString();
    // Every refusal shares one failure code and one user-facing message.
    const MovaroFailure failure = failureOf([&] { kBook.normalize(input); });
    EXPECT_EQ(failure.code(), FailureCode::invalidRuleDomain);
    EXPECT_EQ(failure.message(), QStringLiteral("请输入网站域名，例如 example.com 或 *.example.com"));
  }
}

TEST(UserRuleBook, SanitizeKeepsTheFirstValidRulePerSuffix) {
  // Rules 1 and 2 share suffix a.test, rule 3 is invalid, and rules 4 and 5 share b.test; only the
  // first valid rule of each suffix survives.
  const QList<UserRule> rules{
      rule("1", QStringLiteral("a.test")),
      rule("2", QStringLiteral("A.TEST"), UserRuleAction::direct),
      rule("3", QStringLiteral("bad_domain")),
      rule("4", QStringLiteral(" *.B.test "), UserRuleAction::direct),
      rule("5", QStringLiteral("b.test")),
  };
  // Kept rules come back in normalized form with their id and action unchanged.
  EXPECT_EQ(kBook.sanitize(rules),
            (QList<UserRule>{rule("1", QStringLiteral("a.test")),
                             rule("4", QStringLiteral("*.b.test"), UserRuleAction::direct)}));
  // The config form keeps only suffix and action, so *.b.test becomes b.test.
  EXPECT_EQ(kBook.sanitizedForConfig(rules),
            (QList<SanitizedUserRule>{{QStringLiteral("a.test"), UserRuleAction::proxy},
                                      {QStringLiteral("b.test"), UserRuleAction::direct}}));
  EXPECT_EQ(rules[1].domain, QStringLiteral("A.TEST"));  // the input is left alone
}

TEST(UserRuleBook, UpsertAppendsReplacesAndRefuses) {
  int made = 0;
  // Counts calls so the test can show that ids are made only for new rules.
  const auto newId = [&made] { return QStringLiteral("new-") + QString::number(++made); };
  const QList<UserRule> base{rule("r1", QStringLiteral("shop.example")),
                             rule("r2", QStringLiteral("news.test"), UserRuleAction::direct)};

  // No id means append: the domain is normalized and the new rule goes to the end.
  const auto added =
      kBook.upsert(base, QStringLiteral(" Mail.Example "), UserRuleAction::direct, std::nullopt, newId);
  EXPECT_EQ(added,
            base + QList<UserRule>{rule("new-1", QStringLiteral("mail.example"), UserRuleAction::direct)});

  // Editing a rule under its own id: same suffix with "*.", and another action.
  const auto edited = kBook.upsert(base, QStringLiteral("*.shop.example"), UserRuleAction::direct,
                                   QStringLiteral("r1"), newId);
  EXPECT_EQ(edited,
            (QList<UserRule>{rule("r1", QStringLiteral("*.shop.example"), UserRuleAction::direct), base[1]}));
  // The edit reused r1 and did not ask for a new id.
  EXPECT_EQ(made, 1);

  // Refusals: a new rule whose suffix already exists, an edit onto another rule's suffix, an edit
  // of an id not in the list, and an invalid domain.
  struct Refusal {
    QString domain;
    std::optional<QString> id;
    FailureCode code;
    QString message;
  } refusals[] = {
      {QStringLiteral("*.shop.example"), std::nullopt, FailureCode::duplicateRule,
       QStringLiteral("这个网站已经有一条规则")},
      {QStringLiteral("news.test"), QStringLiteral("r1"), FailureCode::duplicateRule,
       QStringLiteral("这个网站已经有一条规则")},
      {QStringLiteral("other.test"), QStringLiteral("gone"), FailureCode::ruleRemoved,
       QStringLiteral("这条规则已被移除")},
      {QStringLiteral("nope"), std::nullopt, FailureCode::invalidRuleDomain,
       QStringLiteral("请输入网站域名，例如 example.com 或 *.example.com")},
  };
  for (const Refusal& r : refusals) {
    const MovaroFailure failure =
        failureOf([&] { kBook.upsert(base, r.domain, UserRuleAction::proxy, r.id, newId); });
    EXPECT_EQ(failure.code(), r.code) << r.domain.toStdString();
    EXPECT_EQ(failure.message(), r.message) << r.domain.toStdString();
  }
}

TEST(UserRuleBook, RemoveDropsEveryRuleWithTheId) {
  const QList<UserRule> rules{rule("a", QStringLiteral("one.test")), rule("b", QStringLiteral("two.test")),
                              rule("a", QStringLiteral("three.test"))};
  // Every rule with the id is dropped, not just the first, and an unknown id returns the list
  // unchanged.
  EXPECT_EQ(kBook.remove(rules, QStringLiteral("a")), (QList<UserRule>{rules[1]}));
  EXPECT_EQ(kBook.remove(rules, QStringLiteral("zzz")), rules);
}

TEST(UserRuleBook, SignatureIsCanonicalPairsOfCustomRulesOnly) {
  const QList<UserRule> rules{rule("1", QStringLiteral("Shop.Example")),
                              rule("2", QStringLiteral("*.news.test"), UserRuleAction::direct),
                              rule("3", QStringLiteral("shop.example"), UserRuleAction::direct),
                              rule("4", QStringLiteral("bad"))};
  // The invalid rule is skipped, and rule 3 repeats rule 1's suffix so it is dropped; each pair is
  // the suffix and the action name, so *.news.test appears as news.test.
  EXPECT_EQ(kBook.signature(UserRuleSource::custom, rules),
            QStringLiteral(R"([["shop.example","proxy"],["news.test","direct"]])"));
  // The system source gives an empty array whatever the rules.
  EXPECT_EQ(kBook.signature(UserRuleSource::system, rules), QStringLiteral("[]"));
  EXPECT_EQ(kBook.signature(UserRuleSource::custom, {}), QStringLiteral("[]"));
}

TEST(UserRuleBook, NewRuleIdsAreRandomHex) {
  const QString a = DefaultUserRuleBook::newRuleId();
  const QString b = DefaultUserRuleBook::newRuleId();
  // rule- followed by 16 lower-case hex digits.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^rule-[0-9a-f]{16}$")).match(a).hasMatch())
      << a.toStdString();
  // Two ids in a row must differ, a spot check that ids are not fixed.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace movaro
