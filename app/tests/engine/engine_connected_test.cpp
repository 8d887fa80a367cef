// The engine over a tunnel scripted as the macOS side answers: operations that meet a running
// connection, and the connection check's node.
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/runtime/connection_checker.h"
#include "engine_fixture.h"
#include "scripted_tunnel.h"

namespace movaro::repository_test {
namespace {

using test_support::ScriptedTunnel;

// Drives a DefaultMovaroEngine over the scripted tunnel and the fixture's fakes; the tests that
// loop over cases rebuild the engine and repository for every case.
class EngineConnectedTest : public EngineFixture<ScriptedTunnel> {
 protected:
  EngineConnectedTest() {
    // Tests that need the tunnel to report a different node set activeTag just around connect()
    // and clear it again.
    platform.startScript.activeTag = std::nullopt;  // the tunnel runs the node it was started with
  }

  // s1 has two nodes and s2 one, so removing s1 leaves Paris 01 as the only node.
  void seedTwoSubscriptions() {
    PersistedState state;
    state.subscriptions.append(sourceWith(u"s1"_qs, u"https://sub.example/a"_qs, {u"Tokyo 01"_qs, u"Osaka 02"_qs}));
    state.subscriptions.append(sourceWith(u"s2"_qs, u"https://sub.example/b"_qs, {u"Paris 01"_qs}));
    seed(state);
  }

  // Searches every subscription in the engine's published state by display name and returns the
  // first match; an unknown name throws, so the test fails at once instead of selecting nothing.
  QString tagOf(const QString& name) const {
    for (const SubscriptionView& view : engine->state().subscriptions) {
      for (const NodeView& node : view.nodes) {
        if (node.name == name) return node.tag;
      }
    }
    throw std::logic_error("no node named " + name.toStdString());
  }

  // Done only when the task has finished and the state shows connected; value() then rethrows any
  // failure of setConnection.
  void connect() {
    Running<void> connecting(engine->setConnection(true));
    pump([&] { return connecting.done() && engine->state().phase == DisplayPhase::connected; });
    connecting.value();
  }

  // Runs a connection check to its end and gives its last report.
  ConnectionCheckReport check() {
    // Each report overwrites the previous one, so only the last survives; the completion callback
    // ends the pump, and a check that ends without any report throws.
    ConnectionCheckStream stream = engine->runConnectionCheck();
    CheckReportPtr last;
    bool done = false;
    ConnectionCheckSubscription listening =
        stream.listen({[&](const CheckReportPtr& report) { last = report; }, [&] { done = true; }});
    pump([&] { return done; });
    if (!last) throw std::logic_error("the check sent no report");
    return *last;
  }
};

TEST_F(EngineConnectedTest, TheCheckMeasuresTheRunningNodeElseTheSelectedElseTheTarget) {
  // Each case sets the selection and, when connected, the node the tunnel reports; the expected
  // detail is that node's name with the latency scripted below.
  const struct {
    const char* name;
    bool connected;
    // The node selected before the check; none clears the selection.
    std::optional<QString> selected;
    // The node the tunnel reports it runs, when connected.
    std::optional<QString> running;
    QString expected;
  } cases[] = {
      {"on: the node the tunnel runs", true, u"Tokyo 01"_qs, u"Osaka 02"_qs, u"Osaka 02 · 80 ms"_qs},
      {"off: the selected node", false, u"Osaka 02"_qs, std::nullopt, u"Osaka 02 · 80 ms"_qs},
      {"off, nothing selected: the connection target", false, std::nullopt, std::nullopt,
       u"Tokyo 01 · 120 ms"_qs},
  };
  // Tokyo 01 gives 120 ms and Osaka 02 gives 80 ms, so the detail shows which node was measured.
  const QHash<QString, int> latencies{{u"Tokyo 01"_qs, 120}, {u"Osaka 02"_qs, 80}};
  // The preconnect round answers at once as finished with every latency; the connected single test
  // answers by tag and gives nullopt for any tag it does not know.
  platform.onPollPreconnectUrlTest = [latencies] { return PreconnectUrlTestProgress{latencies, true}; };
  platform.onConnectedUrlTestOne = [latencies](const QString& tag) {
    return latencies.contains(tag) ? std::optional<int>(latencies.value(tag)) : std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Engine and repository are dropped and the tunnel brought down, so every case starts from a
    // fresh seed with nothing running.
    engine.reset();
    repository.reset();
    platform.goDown();
    seedOneSubscription();
    startEngine();
    repository->select(c.selected ? std::optional<QString>(tagOf(*c.selected)) : std::nullopt);
    ASSERT_EQ(engine->state().selectedTag.has_value(), c.selected.has_value());
    if (c.connected) {
      // In the on case Tokyo 01 is selected but the tunnel reports Osaka 02, so the case passes
      // only if the running node wins; the tag is cleared so later starts report their own node.
      platform.startScript.activeTag = tagOf(*c.running);
      connect();
      platform.startScript.activeTag = std::nullopt;
    }
    const ConnectionCheckReport report = check();
    // The whole result is streamed on failure so a wrong code shows its cause.
    EXPECT_EQ(report.currentNode.code, u"line.ok"_qs) << report.currentNode.toString().toStdString();
    EXPECT_EQ(report.currentNode.detail, c.expected);
  }
}

TEST_F(EngineConnectedTest, SwitchingTheTunnelMethodWhileConnectedRestartsOrRollsBack) {
  const struct {
    const char* name;
    bool stopConfirmed;
    TunnelMethod kept;
    int starts;
  } cases[] = {
      {"the stop is confirmed: started again with the new method", true, TunnelMethod::tun, 2},
      {"the stop is refused: the old method is kept", false, TunnelMethod::quick, 1},
  };
  // Both methods are offered, so switching from quick to tun is allowed.
  platform.caps.methods = {TunnelMethod::tun, TunnelMethod::quick};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    repository.reset();
    platform.goDown();
    platform.startRequests.clear();
    platform.stopReasons.clear();
    seedOneSubscription();
    // Default preferences, which the assertion below shows start on quick.
    run(preferences.write(AppPreferences{}));
    startEngine();
    ASSERT_EQ(engine->state().preferences.tunnelMethod, TunnelMethod::quick);
    connect();
    // Decides whether the tunnel confirms the stop the switch asks for: confirmed gives a second
    // start on tun, refused keeps the single start and quick in both the state and the store.
    platform.stopScript.accept = c.stopConfirmed;
    run(engine->setTunnelMethod(TunnelMethod::tun));
    pump([&] { return engine->state().phase == DisplayPhase::connected; });
    // Restored so any later stop is confirmed.
    platform.stopScript.accept = true;

    // In both cases exactly one stop was asked, with the switching reason.
    EXPECT_EQ(platform.stopReasons, QList<StopReason>{StopReason::switchingMethod});
    ASSERT_EQ(platform.startRequests.size(), c.starts);
    EXPECT_EQ(platform.startRequests.last().method, c.kept);
    EXPECT_EQ(engine->state().preferences.tunnelMethod, c.kept);
    pump([&] { return preferences.read().tunnelMethod == c.kept; });
    EXPECT_EQ(engine->state().phase, DisplayPhase::connected);
  }
}

TEST_F(EngineConnectedTest, RemovingTheConnectedSubscriptionStopsTheTunnelAndPicksAnother) {
  seedTwoSubscriptions();
  AppPreferences stored;
  // Stored as off, so the removal turning automatic selection on shows in both the state and the
  // store.
  stored.automaticSelection = false;
  run(preferences.write(stored));
  startEngine();
  const QString tokyo = tagOf(u"Tokyo 01"_qs);
  const QString paris = tagOf(u"Paris 01"_qs);
  repository->select(tokyo);
  connect();
  ASSERT_EQ(platform.startRequests.size(), 1);
  // Read before the removal, which must advance it by exactly one.
  const std::int64_t generation = engine->removalGeneration();

  const qsizetype before = states.size();
  engine->removeSubscription(u"s1"_qs);
  ASSERT_GT(states.size(), before);
  // states[before] is the first state published after removeSubscription returned; no pump has run
  // yet, so it shows the view already changed: s1 hidden, selection cleared and automatic
  // selection on.
  const EngineState hidden = states[before];  // at once, before the tunnel was asked to stop
  ASSERT_EQ(hidden.subscriptions.size(), 1);
  EXPECT_EQ(hidden.subscriptions[0].id, u"s2"_qs);
  EXPECT_EQ(hidden.selectedTag, std::nullopt);
  EXPECT_TRUE(hidden.automaticSelection);
  EXPECT_EQ(engine->removalGeneration(), generation + 1);

  // Only after pumping does the repository drop s1, the tunnel stop and the remaining node, Paris
  // 01, get selected.
  pump([&] {
    return repository->snapshot().sources.size() == 1 && engine->state().phase == DisplayPhase::disconnected &&
           engine->state().selectedTag == std::optional<QString>(paris);
  });
  EXPECT_EQ(platform.stopReasons, QList<StopReason>{StopReason::removingSubscription});
  EXPECT_EQ(platform.startRequests.size(), 1);  // nothing connects on its own
  EXPECT_TRUE(engine->state().automaticSelection);
  pump([&] { return preferences.read().automaticSelection; });
  // Any engine error logged along the way fails the test.
  for (const auto& line : log.lines) EXPECT_FALSE(line.tag == u"engine"_qs && line.level == LogLevel::error);
}

TEST_F(EngineConnectedTest, ATrayToggleWhileConnectedDisconnects) {
  seedOneSubscription();
  startEngine();
  connect();
  ASSERT_EQ(shell.trays.last().connStatus, TrayConnStatus::running);
  // The pump waits for the next pushed tray model to show stopped.
  shell.send(TrayToggle{});
  pump([&] { return shell.trays.last().connStatus == TrayConnStatus::stopped; });
  EXPECT_EQ(platform.stopReasons, QList<StopReason>{StopReason::user});
  EXPECT_EQ(platform.startRequests.size(), 1);
  EXPECT_EQ(engine->state().phase, DisplayPhase::disconnected);
  // A user stop publishes no engine event and logs no engine warning.
  EXPECT_TRUE(events.isEmpty());
  EXPECT_TRUE(warnings().isEmpty()) << warnings().join(u'\n').toStdString();
}

TEST_F(EngineConnectedTest, AutoConnectAtStartConnectsOnlyATunnelThatIsOff) {
  const struct {
    const char* name;
    bool alreadyUp;
  } cases[] = {
      {"off: connected on launch", false},
      {"already up: the running tunnel is taken over", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    repository.reset();
    log.lines.clear();
    platform.startRequests.clear();
    platform.calls.clear();
    seedOneSubscription();
    AppPreferences stored;
    stored.autoConnect = true;
    run(preferences.write(stored));
    // When already up, the tunnel runs Tokyo 01 as the engine starts, so it is taken over with no
    // start request and no auto connect log line.
    if (c.alreadyUp) {
      platform.goUp(u"Tokyo 01"_qs);
    } else {
      platform.goDown();
    }
    startEngine();
    pump([&] { return engine->state().phase == DisplayPhase::connected; });
    EXPECT_EQ(infoLogged(u"auto connect on launch"_qs), !c.alreadyUp);
    if (c.alreadyUp) {
      EXPECT_TRUE(platform.startRequests.isEmpty());
    } else {
      ASSERT_EQ(platform.startRequests.size(), 1);
      EXPECT_EQ(platform.startRequests[0].reason, StartReason::autoConnectOnLaunch);
    }
    // Auto connect replaces the launch auto-selection.
    EXPECT_EQ(platform.callCount(u"startPreconnectUrlTest"_qs), 0);
    EXPECT_TRUE(warnings().isEmpty()) << warnings().join(u'\n').toStdString();
  }
}

// The state shows the routing mode the tunnel runs, which the stored choice may not be.
TEST_F(EngineConnectedTest, TheStateShowsTheModeTheTunnelRuns) {
  seedOneSubscription();
  AppPreferences stored;
  stored.routingMode = RoutingMode::global;
  run(preferences.write(stored));
  startEngine();
  ASSERT_EQ(engine->state().preferences.routingMode, RoutingMode::global);
  // Every setMode call throws, so the tunnel never accepts the stored global mode.
  platform.onSetMode = [](RoutingMode) { throw std::runtime_error("mode refused"); };
  connect();
  // The tunnel refused the stored mode twice after it came up, so it runs rule mode.
  pump([&] { return platform.callCount(u"setMode"_qs) == 2; });
  pump([&] { return engine->state().preferences.routingMode == RoutingMode::rule; });
  EXPECT_EQ(engine->state().phase, DisplayPhase::connected);
  EXPECT_EQ(preferences.read().routingMode, RoutingMode::global);  // the user's choice stays stored
}

TEST_F(EngineConnectedTest, AModeSwitchWhileConnectedIsKeptOrRolledBack) {
  const struct {
    const char* name;
    bool refused;
    RoutingMode kept;
  } cases[] = {
      {"accepted", false, RoutingMode::global},
      {"refused: the choice goes back", true, RoutingMode::rule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    repository.reset();
    log.lines.clear();
    platform.goDown();
    // Cleared so the accepted case meets a tunnel that takes the mode.
    platform.onSetMode = nullptr;
    seedOneSubscription();
    run(preferences.write(AppPreferences{}));
    startEngine();
    connect();
    if (c.refused) {
      // A typed failure whose message must reach the single warning checked below.
      platform.onSetMode = [](RoutingMode) {
        throw MovaroFailure(FailureCode::setModeFailed, u"helper said no"_qs);
      };
    }
    // setMode is held until answer is opened, so the shown mode can be checked while the tunnel
    // has not answered yet.
    auto answer = std::make_shared<Hold>();
    platform.pause = [answer](QString operation) -> QCoro::Task<> {
      if (operation == u"setMode"_qs) {
        auto wait = waitFor(answer);
        co_await std::move(wait);
      }
    };
    // Counts the setMode calls made while connecting, so the pump below waits for the switch's own
    // call.
    const int pushed = platform.callCount(u"setMode"_qs);
    engine->setRoutingMode(RoutingMode::global);
    EXPECT_EQ(engine->state().preferences.routingMode, RoutingMode::global);  // shown while the tunnel answers
    pump([&] { return platform.callCount(u"setMode"_qs) > pushed; });
    // Lets the held call answer: accepted keeps global, refused rolls both the shown mode and the
    // store back to rule.
    answer->open();
    pump([&] { return engine->state().preferences.routingMode == c.kept; });
    // Removed before settle() so no later setMode waits on the hold.
    platform.pause = nullptr;
    settle();
    pump([&] { return preferences.read().routingMode == c.kept; });
    EXPECT_EQ(engine->state().preferences.routingMode, c.kept);
    const QStringList warned = warnings();
    // A refusal logs exactly one engine warning carrying the failure's text; an accepted switch
    // logs none.
    if (c.refused) {
      ASSERT_EQ(warned.size(), 1) << warned.join(u'\n').toStdString();
      EXPECT_TRUE(warned[0].startsWith(u"setMode failed: "_qs)) << warned[0].toStdString();
      EXPECT_TRUE(warned[0].contains(u"helper said no"_qs)) << warned[0].toStdString();
    } else {
      EXPECT_TRUE(warned.isEmpty()) << warned.join(u'\n').toStdString();
    }
    EXPECT_EQ(engine->state().phase, DisplayPhase::connected);
  }
}

// While the tunnel of a subscription being removed still stops, the subscription takes no
// automatic choice (no latency round, no node switch) and no refresh.
TEST_F(EngineConnectedTest, ASubscriptionBeingRemovedTakesNoAutomaticChoiceAndNoRefresh) {
  seedTwoSubscriptions();
  startEngine();
  const QString tokyo = tagOf(u"Tokyo 01"_qs);
  const QString osaka = tagOf(u"Osaka 02"_qs);
  repository->select(osaka);
  connect();
  // Any latency round would prefer Tokyo 01 at 40 ms over the selected Osaka 02 at 300 ms, so an
  // automatic choice would show as a call or a changed selection.
  platform.onConnectedUrlTestAll = [tokyo, osaka] { return QHash<QString, int>{{tokyo, 40}, {osaka, 300}}; };
  platform.onPollPreconnectUrlTest = [tokyo, osaka] {
    return PreconnectUrlTestProgress{QHash<QString, int>{{tokyo, 40}, {osaka, 300}}, true};
  };
  platform.stopScript.never = true;  // the removal waits at the stop
  engine->removeSubscription(u"s1"_qs);
  // The stop has been asked but never finishes, so s1 stays in the repository while its removal is
  // pending.
  pump([&] { return !platform.stopReasons.isEmpty(); });
  ASSERT_EQ(repository->snapshot().sources.size(), 2);
  // Cleared so the check below sees only calls made after the removal began.
  platform.calls.clear();

  // Automatic selection on s1 makes no platform call and leaves Osaka 02 selected.
  run(engine->selectAutomatic(u"s1"_qs));
  EXPECT_TRUE(platform.calls.isEmpty()) << platform.calls.join(u' ').toStdString();
  EXPECT_EQ(repository->snapshot().selectedTag, std::optional<QString>(osaka));
  fetcher.calls.clear();  // the launch pass fetched both
  run(engine->refreshSubscription(u"s1"_qs));
  EXPECT_TRUE(fetcher.calls.isEmpty());

  // Once released, the removal ends with one source and the remaining Paris 01 selected.
  platform.releaseStarts();
  pump([&] { return repository->snapshot().sources.size() == 1 && engine->state().selectedTag.has_value(); });
  EXPECT_EQ(engine->state().selectedTag, std::optional<QString>(tagOf(u"Paris 01"_qs)));
}

// Without hot reload the tunnel is started again on the new configuration.
TEST_F(EngineConnectedTest, RuleAndSubscriptionChangesReachTheRunningTunnel) {
  seedOneSubscription();
  AppPreferences stored;
  // The custom rule source puts the seeded rule-1 into the started config, as the assertion
  // checks.
  stored.ruleSource = UserRuleSource::custom;
  run(preferences.write(stored));
  startEngine();
  connect();
  ASSERT_TRUE(platform.startRequests[0].config.contains(u"DOMAIN-SUFFIX,a.test,proxy"_qs));
  // Each change must reach the running tunnel as a stop with the reconnecting reason and one new
  // start whose config does or does not contain the text.
  const struct {
    const char* name;
    std::function<void()> change;
    QString text;
    bool present;
  } steps[] = {
      {"a new rule", [this] { engine->upsertRule(UserRuleAction::proxy, u"b.test"_qs, std::nullopt); },
       u"DOMAIN-SUFFIX,b.test,proxy"_qs, true},
      {"a stored rule removed", [this] { engine->removeRule(u"rule-1"_qs); },
       u"DOMAIN-SUFFIX,a.test,proxy"_qs, false},
      {"a refresh with another node",
       [this] {
         // The refreshed body adds Nagoya 03 next to the two seeded names.
         fetcher.body(FetchIdentity::primary, u"Tokyo 01\nOsaka 02\nNagoya 03"_qs);
         run(engine->refreshSubscription(u"s1"_qs));
       },
       u"Nagoya 03"_qs, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const qsizetype starts = platform.startRequests.size();
    step.change();
    // Waits for exactly one more start, not merely any, and a connected state again.
    pump([&] {
      return platform.startRequests.size() == starts + 1 && engine->state().phase == DisplayPhase::connected;
    });
    EXPECT_EQ(platform.stopReasons.last(), StopReason::reconnecting);
    EXPECT_EQ(platform.startRequests.last().config.contains(step.text), step.present)
        << platform.startRequests.last().config.toStdString();
  }
  EXPECT_TRUE(warnings().isEmpty()) << warnings().join(u'\n').toStdString();
}

}  // namespace
}  // namespace movaro::repository_test
