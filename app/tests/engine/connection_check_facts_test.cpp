/*
 * Checks how ConnectionCheckFacts turns a subscriptions snapshot into the facts a connection check
 * reports. The subscription facts follow the target's subscription, or else the first one not
 * being removed. The line facts list the connectable nodes with display names and region codes.
 * timeSensitive reads a node's outbound from its source's JSON text, and context bundles these
 * facts with a reader it calls again on each reload. The helpers build one shared snapshot: two
 * sources, one informational entry, one failing and refreshing source, and usage info on the
 * other.
 */
#include <gtest/gtest.h>

#include "core/async/fake_scheduler.h"
#include "core/engine/connection_check_facts.h"
#include "core/selection/node_region.h"
#include "core/subscription/subscription_fetcher.h"
#include "support/run_until_done.h"

namespace movaro {
namespace {

// Used only on well-formed literals: the parsed optional is dereferenced without a check.
Instant utc(const char* iso) { return *Instant::fromIsoString(QString::fromLatin1(iso)); }

// The region lookup passed to line() and context(); in the expectations a flag emoji gives "JP"
// and a name starting with HK gives "HK".
NodeFlag flagOf(const QString& name) { return DefaultRegionResolver().flagOf(name); }

// The URL is a fixed prefix plus the id, so source("B") yields the URL the first test expects for
// B.
SubscriptionSource source(const char* id, QList<NodeEntry> nodes) {
  SubscriptionSource s;
  s.id = QString::fromLatin1(id);
  s.url = QStringLiteral("https://sub.example.test/") + s.id;
  s.nodes = nodes;
  return s;
}

NodeEntry node(const char* tag, const QString& name) { return NodeEntry{QString::fromLatin1(tag), name, QString()}; }

// Sources A (a1 informational, a2, a3) and B (b1, b2); the catalogue merges them in that order.
SubscriptionsSnapshot snapshot() {
  SubscriptionsSnapshot s;
  // This is the informational entry: the expected lineCount of 4 and the four listed nodes are the
  // five merged entries less a1.
  const NodeEntry info = node("a1", QString::fromUtf8("剩余流量：10 GB"));
  s.sources = {source("A", {info, node("a2", QString::fromUtf8("🇯🇵 Tokyo 01")), node("a3", QStringLiteral("Plain 01"))}),
               source("B", {node("b1", QStringLiteral("HK Premium")), node("b2", QString::fromUtf8("🇺🇸 Dallas"))})};
  // Only A carries usage info, stamped six hours before the now the tests use, which they expect
  // to count as fresh; B has none, so its facts are never fresh.
  s.sources[0].userInfo = SubscriptionUserInfo{.download = 1, .total = 10};
  s.sources[0].userInfoFetchedAt = utc("2025-05-10T00:00:00Z");
  s.sources[0].lastRefreshedAt = utc("2025-05-10T00:00:00Z");
  // Merging is plain concatenation in source order: a1, a2, a3, b1, b2.
  for (const auto& src : s.sources) s.merged.entries += src.nodes;
  s.merged.outboundsJson = QStringLiteral("[]");
  // B is both failing and refreshing while A is neither, so each field in the first test shows
  // which subscription was picked.
  s.errors.insert(QStringLiteral("B"), QStringLiteral("download failed"));
  s.refreshingIds.insert(QStringLiteral("B"));
  return s;
}

TEST(ConnectionCheckFacts, SubscriptionFactsFollowTheTarget) {
  const Instant now = utc("2025-05-10T06:00:00Z");
  // b1 belongs to B, so every per-subscription field comes from B while the counts cover the whole
  // snapshot.
  auto facts = ConnectionCheckFacts::subscription(snapshot(), {}, QStringLiteral("b1"), now);
  EXPECT_EQ(facts.subscriptionCount, 2);
  EXPECT_EQ(facts.lineCount, 4);
  EXPECT_EQ(facts.subscriptionId, QStringLiteral("B"));
  EXPECT_EQ(facts.url, QStringLiteral("https://sub.example.test/B"));
  EXPECT_EQ(facts.lastError, QStringLiteral("download failed"));
  EXPECT_TRUE(facts.refreshing);
  EXPECT_FALSE(facts.userInfoFresh);

  // No target: the first subscription.
  facts = ConnectionCheckFacts::subscription(snapshot(), {}, std::nullopt, now);
  EXPECT_EQ(facts.subscriptionId, QStringLiteral("A"));
  EXPECT_TRUE(facts.userInfoFresh);
  EXPECT_FALSE(facts.refreshing);
  EXPECT_FALSE(facts.lastError);

  // A target whose subscription is being removed falls back to the first remaining one.
  facts = ConnectionCheckFacts::subscription(snapshot(), {QStringLiteral("A")}, QStringLiteral("a2"), now);
  EXPECT_EQ(facts.subscriptionCount, 1);
  EXPECT_EQ(facts.subscriptionId, QStringLiteral("B"));

  facts = ConnectionCheckFacts::subscription(SubscriptionsSnapshot{}, {}, QStringLiteral("a2"), now);
  EXPECT_EQ(facts, CheckSubscriptionFacts{});
}

TEST(ConnectionCheckFacts, LineFactsListTheConnectableNodesOfRemainingSubscriptions) {
  auto facts = ConnectionCheckFacts::line(snapshot(), flagOf, {}, std::nullopt);
  EXPECT_FALSE(facts.tag);
  EXPECT_FALSE(facts.name);
  EXPECT_FALSE(facts.subscriptionId);
  ASSERT_EQ(facts.nodes.size(), 4);
  // The flag emoji is dropped from the name and becomes the region code; a name with neither has
  // no region.
  EXPECT_EQ(facts.nodes[0], (CheckNode{"a2", "Tokyo 01", "A", QStringLiteral("JP")}));
  EXPECT_EQ(facts.nodes[1], (CheckNode{"a3", "Plain 01", "A", std::nullopt}));
  EXPECT_EQ(facts.nodes[2].regionCode, QStringLiteral("HK"));  // from the display name
  EXPECT_EQ(facts.nodes[3].name, QStringLiteral("Dallas"));

  // A removed subscription's node keeps its name but loses its subscription and connectability,
  // and only B's two nodes remain listed.
  facts = ConnectionCheckFacts::line(snapshot(), flagOf, {QStringLiteral("A")}, QStringLiteral("a2"));
  EXPECT_EQ(facts.name, QStringLiteral("Tokyo 01"));
  EXPECT_FALSE(facts.subscriptionId);
  EXPECT_FALSE(facts.targetConnectable());
  EXPECT_EQ(facts.nodes.size(), 2);

  // An informational target keeps its name but cannot be connected.
  facts = ConnectionCheckFacts::line(snapshot(), flagOf, {}, QStringLiteral("a1"));
  EXPECT_EQ(facts.name, QString::fromUtf8("剩余流量：10 GB"));
  EXPECT_EQ(facts.subscriptionId, QStringLiteral("A"));
  EXPECT_FALSE(facts.targetConnectable());

  facts = ConnectionCheckFacts::line(snapshot(), flagOf, {}, QStringLiteral("b2"));
  EXPECT_TRUE(facts.targetConnectable());
  EXPECT_EQ(facts.subscriptionId, QStringLiteral("B"));
}

// A direct entry, then the three typed entries the test expects to be time-sensitive (vmess,
// shadowsocks with the 2022 method) or not (trojan), then any filler trojans.
QString outbounds(int fillerNodes) {
  QString text = QStringLiteral(R"([{"type":"direct","tag":"direct"},{"type":"vmess","tag":"v"},)"
                                R"({"type":"shadowsocks","tag":"s","method":"2022-blake3-aes-128-gcm"},)"
                                R"({"type":"trojan","tag":"t"})");
  // Each filler adds about 30 characters, so 9000 of them bring the text to roughly 287,000
  // characters.
  for (int i = 0; i < fillerNodes; ++i) text += QStringLiteral(R"(,{"type":"trojan","tag":"f%1"})").arg(i);
  return text + u']';
}

TEST(ConnectionCheckFacts, TimeSensitiveReadsTheNodesOutbound) {
  SubscriptionsSnapshot s;
  s.sources = {source("A", {node("v", "V"), node("s", "S"), node("t", "T"), node("x", "beyond")}),
               source("N", {node("n", "no outbounds")})};
  s.sources[0].outboundsJson = outbounds(0);
  // Runs the coroutine to its end and gives its optional answer.
  const auto ask = [&s](const char* tag) {
    return test_support::runUntilDone(ConnectionCheckFacts::timeSensitive(s, QString::fromLatin1(tag)));
  };
  EXPECT_EQ(ask("v"), true);
  EXPECT_EQ(ask("s"), true);
  // A found trojan outbound gives a present false, unlike the nullopt answers below.
  EXPECT_EQ(ask("t"), false);
  // x is one of A's nodes but has no outbound in A's JSON.
  EXPECT_EQ(ask("x"), std::nullopt) << "beyond the catalogue's entries";
  EXPECT_EQ(ask("n"), std::nullopt) << "stored without outbounds";
  EXPECT_EQ(ask("missing"), std::nullopt);
  // Malformed JSON gives nullopt even for a tag that was found before.
  s.sources[0].outboundsJson = QStringLiteral("{not json");
  EXPECT_EQ(ask("v"), std::nullopt);

  // A long text is read on a worker with the same answer.
  s.sources[0].outboundsJson = outbounds(9000);
  // Guards that the long case really exceeds 262144 characters, so the answers below come from
  // that path.
  ASSERT_GT(s.sources[0].outboundsJson->size(), 262144);
  EXPECT_EQ(ask("s"), true);
  EXPECT_EQ(ask("t"), false);
}

// Records every probed URL; fetch is not expected here and returns an empty result.
class ProbeOnlyFetcher final : public SubscriptionFetcher {
 public:
  QStringList probed;
  QCoro::Task<FetchedSubscription> fetch(QString, CancelToken, FetchIdentity) override { co_return {}; }
  QCoro::Task<FetchedSubscription> probe(QString url, std::optional<CancelToken>) override {
    probed.append(url);
    co_return FetchedSubscription{};
  }
};

TEST(ConnectionCheckFacts, ContextReadsAgainWhenAsked) {
  FakeScheduler scheduler(utc("2025-05-10T06:00:00Z"));
  ProbeOnlyFetcher fetcher;
  SubscriptionsSnapshot current = snapshot();
  int reads = 0;
  ConnectionSnapshot connection;
  connection.phase = ConnectionLayerPhase::on;
  const ConnectionCheckContext context = ConnectionCheckFacts::context(
      connection, fetcher, flagOf, {}, QStringLiteral("failure"), TunnelMethod::tun,
      [&] {
        ++reads;
        return current;
      },
      QStringLiteral("a2"), scheduler);
  // Building the context reads the snapshot exactly once.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(context.snapshot, connection);
  EXPECT_EQ(context.subscriptionFacts.subscriptionId, QStringLiteral("A"));
  EXPECT_EQ(context.lineFacts.name, QStringLiteral("Tokyo 01"));
  EXPECT_EQ(context.failureText, QStringLiteral("failure"));

  // A change made after construction shows only through reloadSubscriptionFacts, which calls the
  // reader again.
  current.refreshingIds.insert(QStringLiteral("A"));
  EXPECT_TRUE(context.reloadSubscriptionFacts().refreshing);
  EXPECT_EQ(reads, 2);
  // The probe reaches the fetcher passed to context(), with the URL unchanged.
  test_support::runUntilDone(context.probeSubscription(QStringLiteral("https://sub.example.test/A"), CancelToken()));
  EXPECT_EQ(fetcher.probed, QStringList{"https://sub.example.test/A"});
}

}  // namespace
}  // namespace movaro
