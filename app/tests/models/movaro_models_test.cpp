/*
 * Tests for the model helpers. Subscription links are trimmed and accepted only as http or https
 * with a host and a valid port; every refusal throws one shared message. The tests also cover site
 * rules written to and read from JSON, the fixed 31-point traffic window, the latency-failure rule
 * and the defaults of a new subscription.
 */
#include <gtest/gtest.h>

#include "models/movaro_models.h"

namespace movaro {
namespace {

// The third case shows that the scheme is matched without regard to case and that the host keeps
// its upper case rather than being lowered.
TEST(ValidateSubscriptionUrlTest, AcceptsHttpLinksTrimmed) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Spaces, tabs and newlines are stripped only at the ends; the text between them is returned as
  // it came.
  for (const Case& c : {Case{"  https://sub.example.com/path?token=1  ", "https://sub.example.com/path?token=1"},
                        Case{"\thttp://example.com:8080/s\n", "http://example.com:8080/s"},
                        Case{"HTTPS://EXAMPLE.COM/x", "HTTPS://EXAMPLE.COM/x"}}) {
    EXPECT_EQ(validateSubscriptionUrl(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.input;
  }
}

TEST(ValidateSubscriptionUrlTest, RejectsWithItsMessage) {
  // Blank input, another scheme, a missing or empty host, a space in the host, user info, no
  // scheme at all, and ports 0 and 65536 must all throw the same message. A normal return is
  // reported through ADD_FAILURE.
  for (const char* input : {"", "   ", "ftp://example.com/sub", "https://", "https:///path",
                            "https://exa mple.com/sub", "https://user:pw@example.com/", "example.com/sub",
                            "https://example.com:0/", "https://example.com:65536/"}) {
    try {
      validateSubscriptionUrl(QString::fromUtf8(input));
      ADD_FAILURE() << "accepted " << input;
    } catch (const MovaroValidationException& e) {
      EXPECT_EQ(e.message(), QStringLiteral("请输入有效的 HTTP 或 HTTPS 订阅链接")) << input;
    }
  }
}

TEST(SiteRuleTest, JsonWritesTheActionByName) {
  // The expected text fixes the key order as id, domain, action, and the action is written as its
  // lower-case name.
  EXPECT_EQ((SiteRule{"A1", "*.example.com", RuleAction::proxy}.toJson().dump()),
            R"({"id":"A1","domain":"*.example.com","action":"proxy"})");
  EXPECT_EQ((SiteRule{"B2", "example.org", RuleAction::direct}.toJson()["action"]), "direct");
  EXPECT_EQ(ruleActionFromName("proxy"), RuleAction::proxy);
  // Reading a name back is case-sensitive, so "Proxy" maps to no action.
  EXPECT_EQ(ruleActionFromName("Proxy"), std::nullopt);
}

TEST(TrafficSnapshotTest, KeepsTheLast31PointsPaddedAtTheFront) {
  // Even a snapshot built from nothing holds 31 zero points and zero elapsed time.
  const TrafficSnapshot empty;
  EXPECT_EQ(empty.points().size(), 31);
  EXPECT_EQ(empty.points().first(), TrafficPoint::zero());
  EXPECT_EQ(empty.elapsed().count(), 0);

  // Two points fill the last two slots, 29 and 30, and slots 0 to 28 are padded with zero points.
  const TrafficSnapshot few({{10, 1}, {20, 2}}, 20, 2, std::chrono::seconds(5));
  ASSERT_EQ(few.points().size(), 31);
  EXPECT_EQ(few.points().at(28), TrafficPoint::zero());
  EXPECT_EQ(few.points().at(29), (TrafficPoint{10, 1}));
  EXPECT_EQ(few.points().at(30), (TrafficPoint{20, 2}));

  QList<TrafficPoint> many;
  for (int i = 0; i < 40; ++i) many.append(TrafficPoint{double(i), 0});
  // Forty points, 0 to 39, keep only the last 31, so the window runs from download 9 (40 − 31) to
  // 39.
  const TrafficSnapshot last({many}, 39, 0, std::chrono::seconds(40));
  ASSERT_EQ(last.points().size(), 31);
  EXPECT_EQ(last.points().first().download, 9);
  EXPECT_EQ(last.points().last().download, 39);
}

// Zero or negative latency counts as failed; a positive or absent latency does not.
TEST(ProxyNodeTest, ZeroLatencyIsAFailedTest) {
  EXPECT_TRUE((ProxyNode{"t", "n", std::nullopt, 0}.latencyFailed()));
  EXPECT_TRUE((ProxyNode{"t", "n", std::nullopt, -1}.latencyFailed()));
  EXPECT_FALSE((ProxyNode{"t", "n", std::nullopt, 1}.latencyFailed()));
  EXPECT_FALSE((ProxyNode{"t", "n", std::nullopt, std::nullopt}.latencyFailed()));
}

TEST(SubscriptionTest, Defaults) {
  const Subscription s("id-1", "Home", "https://example.com/s", {});
  EXPECT_EQ(s.id(), "id-1");
  EXPECT_TRUE(s.autoUpdate);
  EXPECT_EQ(s.frequencyHours, 24);
  EXPECT_FALSE(s.expiresNever);
  EXPECT_FALSE(s.totalGb.has_value());
  // The enum's numeric value for the settings page and the name of the failed phase are pinned
  // here as well.
  EXPECT_EQ(static_cast<int>(MovaroPage::settings), 2);
  EXPECT_EQ(toName(ConnectionPhase::failed), "failed");
}

}  // namespace
}  // namespace movaro
