/*
 * Tests EngineStateComposer, which combines a subscriptions snapshot, connection and latency
 * snapshots, preferences, user rules, the ids being removed and an optional local failure into an
 * EngineState. It also derives a tray model from a composed state. Fixture holds each input as a
 * mutable field, so a test can change one input and compose again. The tests cover hiding sources
 * being removed along with their selection, and parsing flags out of node names with shared region
 * texts. They also cover re-parsing a replaced node list, the order of failure texts, and the node
 * named in the tray.
 */
#include "core/engine/state_composer.h"

#include <gtest/gtest.h>

#include "core/async/fake_scheduler.h"
#include "core/model/failure.h"
#include "core/runtime/local_calendar.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;

// Every node gets the same link text; only tag and display name vary.
NodeEntry node(const QString& tag, const QString& name) { return NodeEntry{tag, name, QStringLiteral("link")}; }

SubscriptionSource source(const QString& id, QList<NodeEntry> nodes) {
  SubscriptionSource s;
  s.id = id;
  s.url = QStringLiteral("https://sub.test/") + id;
  s.nodes = std::move(nodes);
  return s;
}

// Merged entries are the sources' nodes concatenated in source order, with an empty outbounds
// array.
SubscriptionsSnapshot snapshotOf(QList<SubscriptionSource> sources, std::optional<QString> selected) {
  SubscriptionsSnapshot snapshot;
  snapshot.sources = sources;
  for (const SubscriptionSource& s : sources) {
    for (const NodeEntry& n : s.nodes) snapshot.merged.entries.append(n);
  }
  snapshot.merged.outboundsJson = QStringLiteral("[]");
  snapshot.selectedTag = selected;
  return snapshot;
}

struct Fixture {
  FakeScheduler fake;
  SystemLocalCalendar calendar{fake};
  EngineStateComposer composer{calendar};
  SubscriptionsSnapshot repository;
  ConnectionSnapshot connection;
  LatencySnapshot latency;
  AppPreferences preferences;
  QList<UserRule> rules;
  QSet<QString> removing;
  std::optional<QString> localFailure;

  // Compose is stamped with the fake clock's now, so connectedSince can be compared with
  // fake.now().
  EngineState compose() {
    const ComposeInput input{repository, connection, latency, preferences, rules, removing,
                             localFailure, false, fake.now()};
    return composer.compose(input);
  }
};

TEST(EngineStateComposer, ViewsFollowTheRepositoryWithoutSourcesBeingRemoved) {
  Fixture f;
  // i1's name holds a remaining-traffic text; the view drops that node from the list and reports
  // it as remainingGb 12.0.
  f.repository = snapshotOf({source(QStringLiteral("s1"), {node(QStringLiteral("t1"), QStringLiteral("🇯🇵 Tokyo")),
                                                             node(QStringLiteral("i1"), QStringLiteral("剩余流量：12 GB"))}),
                             source(QStringLiteral("s2"), {node(QStringLiteral("t2"), QStringLiteral("Nowhere"))})},
                            QStringLiteral("t2"));
  f.repository.refreshingIds = {QStringLiteral("s2")};
  f.repository.errors.insert(QStringLiteral("s1"), QStringLiteral("HTTP 404"));
  // A latency round requested by s1 marks s1 as testing, and t1's latency 120 shows on its node
  // view.
  f.latency = LatencySnapshot(LatencyRoundState({.requestedBy = QStringLiteral("s1")}), {{QStringLiteral("t1"), 120}});
  f.connection.phase = ConnectionLayerPhase::on;
  f.connection.connectedSince = f.fake.now();
  f.connection.routingMode = RoutingMode::global;

  EngineState state = f.compose();
  ASSERT_EQ(state.subscriptions.size(), 2);
  const SubscriptionView& first = state.subscriptions[0];
  // The flag emoji is stripped from the name and turned into the region code "jp".
  EXPECT_EQ(first.nodes, (QList<NodeView>{NodeView{QStringLiteral("t1"), QStringLiteral("Tokyo"), QStringLiteral("jp"), 120}}));
  EXPECT_EQ(first.remainingGb, 12.0);
  EXPECT_TRUE(first.testing);
  EXPECT_FALSE(first.updating);
  // s1 has an entry in the errors map, so its view carries an error.
  EXPECT_TRUE(first.error.has_value());
  // s2 is in refreshingIds, so only its view is updating.
  EXPECT_TRUE(state.subscriptions[1].updating);
  EXPECT_EQ(state.selectedTag, QStringLiteral("t2"));
  EXPECT_EQ(state.phase, DisplayPhase::connected);
  EXPECT_EQ(state.connectedSince, f.fake.now());
  EXPECT_EQ(state.preferences.routingMode, RoutingMode::global);  // what the tunnel runs
  // The fixture's own preferences still say rule: compose overrides routingMode on the state, not
  // on its input.
  EXPECT_EQ(f.preferences.routingMode, RoutingMode::rule);

  // Removing s2 hides its view and clears the selection of t2, its node; disconnecting clears
  // connectedSince.
  f.removing = {QStringLiteral("s2")};
  f.connection.phase = ConnectionLayerPhase::disconnecting;
  state = f.compose();
  EXPECT_EQ(state.subscriptions.size(), 1);
  EXPECT_EQ(state.selectedTag, std::nullopt);
  EXPECT_EQ(state.connectedSince, std::nullopt);
}

TEST(EngineStateComposer, NodesOfOneRegionShareTheTextsOfTheirNames) {
  Fixture f;
  // a and b both carry the Japan flag; c has none.
  f.repository = snapshotOf({source(QStringLiteral("s1"), {node(QStringLiteral("a"), QStringLiteral("🇯🇵 Tokyo 01")),
                                                             node(QStringLiteral("b"), QStringLiteral("🇯🇵 Osaka")),
                                                             node(QStringLiteral("c"), QStringLiteral("Tokyo 02"))})},
                            std::nullopt);
  const EngineState state = f.compose();
  const QList<NodeView>& nodes = state.subscriptions[0].nodes;
  ASSERT_EQ(nodes.size(), 3);
  ASSERT_EQ(nodes[0].flag, QStringLiteral("jp"));
  ASSERT_EQ(nodes[1].flag, QStringLiteral("jp"));
  // Equal data pointers show that both "jp" texts share one storage.
  EXPECT_EQ(nodes[0].flag->constData(), nodes[1].flag->constData()) << "one text per region code";
  EXPECT_EQ(nodes[2].name, QStringLiteral("Tokyo 02"));
  // The flagless name shares storage with the source's own displayName string.
  EXPECT_EQ(nodes[2].name.constData(), f.repository.sources[0].nodes[2].displayName.constData())
      << "a name without a flag is the node's own text";
}

TEST(EngineStateComposer, ReplacedNodeListIsParsedAgain) {
  Fixture f;
  f.repository = snapshotOf({source(QStringLiteral("s1"), {node(QStringLiteral("i"), QStringLiteral("剩余流量：12 GB")),
                                                             node(QStringLiteral("a"), QStringLiteral("A"))})},
                            std::nullopt);
  EXPECT_EQ(f.compose().subscriptions[0].remainingGb, 12.0);
  // Each round replaces the node list with a new remaining figure, and compose must report it,
  // never an earlier round's.
  for (int round = 0; round < 50; ++round) {
    const QString text = QStringLiteral("剩余流量：%1 GB").arg(round + 1);
    f.repository = snapshotOf({source(QStringLiteral("s1"), {node(QStringLiteral("i"), text), node(QStringLiteral("a"), QStringLiteral("A"))})},
                              std::nullopt);
    EXPECT_EQ(f.compose().subscriptions[0].remainingGb, double(round + 1));
  }
}

TEST(EngineStateComposer, FailureTextPrefersTheFailureThenTheNoteThenTheLocalSentence) {
  Fixture f;
  f.repository = snapshotOf({source(QStringLiteral("s1"), {node(QStringLiteral("a"), QStringLiteral("A"))})}, std::nullopt);
  const QString local = QStringLiteral("先添加订阅并选择一条线路");

  // With phase off and only a local failure, the display shows failed with that sentence.
  f.localFailure = local;
  EngineState state = f.compose();
  EXPECT_EQ(state.phase, DisplayPhase::failed);
  EXPECT_EQ(state.failureText, local);

  // A connection note takes precedence over the local failure.
  f.connection.note = QStringLiteral("连接意外断开");
  EXPECT_EQ(f.compose().failureText, QStringLiteral("连接意外断开"));

  // A connection failure's message takes precedence over the note.
  f.connection.failure = MovaroFailure(FailureCode::platformCallFailed, QStringLiteral("助手没有回应"));
  EXPECT_EQ(f.compose().failureText, QStringLiteral("助手没有回应"));

  // While connecting no failure is shown.
  f.connection.phase = ConnectionLayerPhase::connecting;
  // Failure texts are suppressed while connecting, even with a failure, note and local failure all
  // set.
  state = f.compose();
  EXPECT_NE(state.phase, DisplayPhase::failed);
  EXPECT_EQ(state.failureText, std::nullopt);
}

TEST(EngineStateComposer, TrayModelNamesTheShownNode) {
  Fixture f;
  f.repository = snapshotOf({source(QStringLiteral("s1"), {node(QStringLiteral("a"), QStringLiteral("🇭🇰 Hong Kong")),
                                                             node(QStringLiteral("b"), QStringLiteral("B"))})},
                            QStringLiteral("b"));
  // Each connection phase maps to its own tray status, while the shown node stays the selected
  // tag's name "B".
  const struct {
    ConnectionLayerPhase phase;
    TrayConnStatus status;
  } cases[] = {{ConnectionLayerPhase::off, TrayConnStatus::stopped},
               {ConnectionLayerPhase::connecting, TrayConnStatus::starting},
               {ConnectionLayerPhase::on, TrayConnStatus::running},
               {ConnectionLayerPhase::disconnecting, TrayConnStatus::stopping}};
  for (const auto& c : cases) {
    EXPECT_EQ(f.composer.trayModel(f.compose(), f.repository, c.phase), (TrayModel{c.status, true, QStringLiteral("B")}));
  }
  f.repository.selectedTag = std::nullopt;  // the connection target stands in
  // The name is given without its flag emoji.
  EXPECT_EQ(f.composer.trayModel(f.compose(), f.repository, ConnectionLayerPhase::off).node, QStringLiteral("Hong Kong"));
  f.repository = SubscriptionsSnapshot{};
  // An empty snapshot gives a stopped tray, false and an empty node name.
  EXPECT_EQ(f.composer.trayModel(f.compose(), f.repository, ConnectionLayerPhase::off), (TrayModel{TrayConnStatus::stopped, false, QString()}));
}

}  // namespace
}  // namespace movaro
