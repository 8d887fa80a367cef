/*
 * Checks the connection-related value types: the rolling traffic series, incident and reason
 * names, snapshot equality, network snapshot hashing and user rule text. Each test builds values
 * directly and compares their text forms, names or equality.
 */
#include "core/model/connection.h"
#include "core/model/network.h"
#include "core/model/rules.h"
#include "core/model/traffic.h"

#include <QSet>
#include <gtest/gtest.h>

namespace movaro {
namespace {

// append returns a new series capped at 31 samples, dropping the oldest and keeping since; after
// 31 appends of {i, 2i}, appending {100, 200} drops {0, 0}, so {1, 2} comes first.
TEST(TrafficSeries, KeepsTheLast31Samples) {
  TrafficSeries series{{}, Instant::fromMillisSinceEpoch(5)};
  EXPECT_EQ(series.latest(), TrafficSample{});
  EXPECT_EQ(TrafficSeries{}.latest(), (TrafficSample{0, 0}));
  for (int i = 0; i < 31; ++i) series = series.append({i, 2 * i});
  ASSERT_EQ(series.samples.size(), 31);
  const TrafficSeries next = series.append({100, 200});
  ASSERT_EQ(next.samples.size(), 31);
  EXPECT_EQ(next.samples.first(), (TrafficSample{1, 2}));
  EXPECT_EQ(next.latest(), (TrafficSample{100, 200}));
  EXPECT_EQ(next.since, series.since);
  EXPECT_EQ(series.samples.first(), (TrafficSample{0, 0}));  // the old series is unchanged
  EXPECT_EQ(qHash(TrafficSample{3, 4}), qHash(TrafficSample{3, 4}));
}

TEST(ConnectionIncident, TextForms) {
  EXPECT_EQ(toString(TunnelDroppedIncident{DropKindHint::dropped}), QStringLiteral("TunnelDroppedIncident(dropped)"));
  EXPECT_EQ(toString(TunnelDroppedIncident{DropKindHint::helperExited}),
            QStringLiteral("TunnelDroppedIncident(helperExited)"));
  EXPECT_EQ(toString(TunnelCameUpIncident{}), QStringLiteral("TunnelCameUpIncident()"));
  EXPECT_EQ(toString(ReconnectPausedIncident{}), QStringLiteral("ReconnectPausedIncident()"));
  EXPECT_EQ(toString(UserStoppedIncident{}), QStringLiteral("UserStoppedIncident()"));
}

TEST(ConnectionRecords, ReasonNamesAreTheChannelWords) {
  struct StartCase {
    StartReason reason;
    const char* name;
  };
  // Each reason is checked both ways, name to value and back, so the words used on the channel
  // round-trip.
  for (const StartCase& c : {StartCase{StartReason::user, "user"}, StartCase{StartReason::autoReconnect, "autoReconnect"},
                             StartCase{StartReason::autoConnectOnLaunch, "autoConnectOnLaunch"}}) {
    EXPECT_EQ(toName(c.reason), QLatin1String(c.name));
    EXPECT_EQ(startReasonFromName(QLatin1String(c.name)), c.reason);
  }
  struct StopCase {
    StopReason reason;
    const char* name;
  };
  for (const StopCase& c : {StopCase{StopReason::user, "user"}, StopCase{StopReason::removingSubscription, "removingSubscription"},
                            StopCase{StopReason::switchingMethod, "switchingMethod"},
                            StopCase{StopReason::reconnecting, "reconnecting"}}) {
    EXPECT_EQ(toName(c.reason), QLatin1String(c.name));
    EXPECT_EQ(stopReasonFromName(QLatin1String(c.name)), c.reason);
  }
  // Phases are ordered, with connecting below on.
  EXPECT_LT(ConnectionLayerPhase::connecting, ConnectionLayerPhase::on);
}

// Equality reaches into the failure's message and the reconnect wait, not only the codes.
TEST(ConnectionSnapshot, ComparesFieldByField) {
  ConnectionSnapshot a;
  a.failure = MovaroFailure(FailureCode::kernelFatal, QStringLiteral("x"));
  ConnectionSnapshot b = a;
  EXPECT_EQ(a, b);
  b.failure = MovaroFailure(FailureCode::kernelFatal, QStringLiteral("y"));
  EXPECT_NE(a, b);
  b = a;
  b.reconnectWait = ReconnectWait{1, Instant::fromMillisSinceEpoch(10)};
  EXPECT_NE(a, b);
}

TEST(NetworkSnapshot, NeutralValueAndHash) {
  const NetworkSnapshot neutral;
  EXPECT_EQ(neutral.kind, NetworkKind::other);
  EXPECT_FALSE(neutral.expensive || neutral.constrained || neutral.iface);
  NetworkSnapshot wifi{NetworkKind::wifi, false, false, QStringLiteral("en0")};
  // Two of the three values are equal, so the set holds 2; hash and equality must agree.
  QSet<NetworkSnapshot> set{wifi, NetworkSnapshot{NetworkKind::wifi, false, false, QStringLiteral("en0")}, neutral};
  EXPECT_EQ(set.size(), 2);
}

TEST(UserRule, TextFormAndNames) {
  // The text form leaves out the rule id; action names are parsed case-sensitively, so "Proxy" is
  // rejected.
  const UserRule rule{QStringLiteral("rule-0123456789abcdef"), QStringLiteral("*.example.com"), UserRuleAction::direct};
  EXPECT_EQ(rule.toString(), QStringLiteral("UserRule(*.example.com, direct)"));
  EXPECT_EQ(userRuleActionFromName(QStringLiteral("proxy")), UserRuleAction::proxy);
  EXPECT_FALSE(userRuleActionFromName(QStringLiteral("Proxy")));
}

}  // namespace
}  // namespace movaro
