/*
 * Tests of the engine's start sequence and of the operations it offers once running, built on a
 * fixture with a fake tunnel platform, shell, link source, store, fetcher, notifier, preferences
 * and a virtual scheduler. Each test seeds what the start should read, creates or starts the
 * engine, drives it through engine calls, shell sends or link opens, then waits with pump, run or
 * settle before checking the published state, the recorded states list, tray pushes, log lines and
 * the saved state. Order matters: seeding, store holds and stored preferences are arranged before
 * makeEngine or startEngine, because the engine shows nothing stored until its start has read it.
 * Table-driven tests reset the engine, the repository and the fakes' flags between cases, so each
 * case starts a fresh engine over the same fixture.
 */
#include <cerrno>
#include <stdexcept>

#include <QDir>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "core/async/with_timeout.h"
#include "core/model/prepared_config.h"
#include "core/storage/state_store.h"
#include "engine_fixture.h"

namespace movaro::repository_test {
namespace {

using test_support::FakeTunnelPlatform;

// Uses the fake tunnel platform, so platform calls are counted by name and can be scripted through
// hooks such as onAppInfo, onCurrentNetwork, pause and caps.
class EngineStartTest : public EngineFixture<FakeTunnelPlatform> {};

// Two overlapping start calls must share a single run: the platform's appInfo and the link
// source's take each happen once, and the state is filled only by that run.
TEST_F(EngineStartTest, StartMergesAppInfoLoadsTheStoreAndPublishesOnce) {
  seedOneSubscription();
  DefaultMovaroEngine& e = makeEngine();
  EXPECT_TRUE(e.state().subscriptions.isEmpty());  // nothing is read before start
  // Both starts are begun before either is pumped, so the second one is issued while the first is
  // still under way.
  Running<void> first(e.start());
  Running<void> second(e.start());
  pump([&] { return first.done() && second.done(); });
  // Calling value() on both makes a failure of either start visible to the test.
  first.value();
  second.value();

  EXPECT_EQ(platform.callCount(u"appInfo"_qs), 1);  // the second start shared the first run
  EXPECT_EQ(links.takes, 1);
  // The expected AppInfo is what the fake platform answers by default; the log line below puts the
  // OS first, then the first field, then the third after "kernel".
  EXPECT_EQ(e.appInfo(), (AppInfo{u"1.2.0"_qs, u"77"_qs, u"1.11.0"_qs, u"fakeOS"_qs}));
  EXPECT_TRUE(infoLogged(u"start: fakeOS 1.2.0 kernel 1.11.0"_qs));

  const EngineState state = e.state();
  ASSERT_EQ(state.subscriptions.size(), 1);
  EXPECT_EQ(state.subscriptions[0].id, u"s1"_qs);
  ASSERT_EQ(state.subscriptions[0].nodes.size(), 2);
  EXPECT_EQ(state.subscriptions[0].nodes[0].name, u"Tokyo 01"_qs);
  EXPECT_EQ(state.rules, (QList<UserRule>{UserRule{u"rule-1"_qs, u"a.test"_qs, UserRuleAction::proxy}}));
  // The last recorded state equals the current one, so the start published after the stored
  // subscriptions and rules were read.
  ASSERT_FALSE(states.isEmpty());
  EXPECT_EQ(states.last(), state);
  // One close-behaviour push, with the stored default, and one tray command listener show that the
  // shell was set up exactly once.
  EXPECT_EQ(shell.closeBehavior, QList<bool>{true});
  EXPECT_EQ(shell.listeners(), 1);
  ASSERT_FALSE(shell.trays.isEmpty());
  // With one subscription loaded a node is picked, so the tray can connect and names the first
  // node.
  EXPECT_TRUE(shell.trays.last().canConnect);
  EXPECT_EQ(shell.trays.last().node, state.subscriptions[0].nodes[0].name);
  EXPECT_TRUE(warnings().isEmpty()) << warnings().join(u'\n').toStdString();
}

// Each case makes one start step throw; the start must log that step's failure as a warning and
// still finish every later step.
TEST_F(EngineStartTest, AFailingStepIsLoggedAndTheRestStillRuns) {
  const struct {
    const char* name;
    std::function<void(EngineStartTest&)> arrange;
    QString warning;
  } cases[] = {
      {"appInfo throws",
       [](EngineStartTest& t) { t.platform.onAppInfo = []() -> AppInfo { throw std::runtime_error("boom"); }; },
       u"appInfo failed: boom"_qs},
      {"autoStartGet throws", [](EngineStartTest& t) { t.shell.failAutoStart = true; }, u"autoStartGet failed: boom"_qs},
      {"setCloseBehavior throws", [](EngineStartTest& t) { t.shell.failCloseBehavior = true; },
       u"setCloseBehavior failed: boom"_qs},
      {"takeLaunchUrl throws", [](EngineStartTest& t) { t.links.failTake = true; }, u"takeLaunchUrl failed: boom"_qs},
  };
  // Before each case the engine and repository are dropped and every failure flag the table
  // touches is cleared, so only the current case's arrange takes effect.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineStartTest* t = this;
    engine.reset();
    repository.reset();
    log.lines.clear();
    states.clear();
    shell.failAutoStart = false;
    shell.failCloseBehavior = false;
    links.failTake = false;
    links.takes = 0;
    // Restores a non-throwing appInfo, because the first case replaces the hook and later cases
    // must not inherit it.
    platform.onAppInfo = [] { return AppInfo{}; };
    // Arrange runs after the reset, so the case's failure overrides the defaults just restored.
    c.arrange(*t);
    startEngine();
    // Warnings read "<step> failed: <message>", where the message is the thrown text.
    EXPECT_TRUE(warnings().contains(c.warning)) << warnings().join(u'\n').toStdString();
    EXPECT_FALSE(states.isEmpty());     // step 12 emitted
    EXPECT_EQ(links.takes, 1);          // the last step ran
    EXPECT_EQ(shell.listeners(), 1);    // the tray commands are heard
  }
}

// The platform and shell queries of the start are bounded, so a start always gets past them.
TEST_F(EngineStartTest, UnansweredStartQueriesTimeOutAndTheStartGoesOn) {
  // A Hold that is only opened at the end of the test, so anything waiting on it gets no answer
  // while the start runs.
  auto never = std::make_shared<Hold>();
  // The pause hook makes only the appInfo call wait on the hold; other platform calls pass
  // straight through.
  platform.pause = [never](QString op) -> QCoro::Task<> {
    if (op == u"appInfo"_qs) {
      auto wait = waitFor(never);
      co_await std::move(wait);
    }
  };
  // The shell's autostart query waits on the same hold, giving two queries that never answer by
  // themselves.
  shell.autoStartHold = never;
  const Instant before = scheduler.now();
  startEngine();
  const QStringList warned = warnings();
  // Exactly two warnings, in start order: appInfo first, then autoStartGet.
  ASSERT_EQ(warned.size(), 2) << warned.join(u'\n').toStdString();
  EXPECT_TRUE(warned[0].startsWith(u"appInfo failed: "_qs));
  EXPECT_TRUE(warned[1].startsWith(u"autoStartGet failed: "_qs));
  // At least twice the query limit passed on the virtual clock, so the two bounded waits ran one
  // after the other rather than together.
  EXPECT_GE(scheduler.now() - before, std::chrono::microseconds(2 * DefaultMovaroEngine::kStartQueryLimit));
  EXPECT_FALSE(states.isEmpty());
  EXPECT_EQ(links.takes, 1);
  // Opening the hold lets the abandoned waits finish before the fixture is torn down.
  never->open();
}

// The shell's autostart answer overrides the stored preference and is written back to the
// preferences store.
TEST_F(EngineStartTest, LaunchAtLoginFollowsTheShell) {
  shell.autoStart = true;
  startEngine();
  EXPECT_TRUE(engine->state().preferences.launchAtLogin);
  // The preferences write is asynchronous, so the test waits until the store reflects it.
  pump([&] { return preferences.read().launchAtLogin; });
  EXPECT_TRUE(preferences.read().launchAtLogin);
}

// Auto connect is on but nothing is stored, so there is no node to connect to.
TEST_F(EngineStartTest, AutoConnectWithoutATargetDoesNothing) {
  AppPreferences stored;
  stored.autoConnect = true;
  run(preferences.write(stored));
  startEngine();
  // An always-true predicate only gives queued work a pass before the negative checks.
  pump([] { return true; });
  EXPECT_FALSE(infoLogged(u"auto connect on launch"_qs));
  // Neither a tunnel start nor a preconnect latency test is attempted without a target.
  EXPECT_EQ(platform.callCount(u"start"_qs), 0);
  EXPECT_EQ(platform.callCount(u"startPreconnectUrlTest"_qs), 0);
}

// Tray commands and opened links are turned into engine events in the order they arrive; none of
// them starts the tunnel.
TEST_F(EngineStartTest, TrayCommandsAndLinksBecomeEvents) {
  startEngine();
  shell.send(TrayToggle{});  // off, no node: the home page, no connect
  shell.send(TrayOpen{TrayPage::settings});
  links.open(u"just words"_qs);  // not an import link: nothing
  // A percent-encoded https address inside an import link is decoded into an ImportRequestEvent.
  links.open(u"movaro://import?url=https%3A%2F%2Fsub.example%2Fs"_qs);
  // An address with a scheme other than http or https yields an ImportErrorEvent that quotes it;
  // with the ignored plain text, five inputs give four events.
  links.open(u"movaro://import?url=ftp://a.example/s"_qs);
  pump([&] { return events.size() >= 4; });
  EXPECT_EQ(events, (QList<EngineEvent>{OpenPageEvent{u"home"_qs}, OpenPageEvent{u"settings"_qs},
                                        ImportRequestEvent{u"https://sub.example/s"_qs},
                                        ImportErrorEvent{u"链接里的订阅地址不可用：ftp://a.example/s"_qs}}));
  EXPECT_EQ(platform.callCount(u"start"_qs), 0);
}

// A URL the app was launched with is taken during start and goes the same way as a link opened
// later.
TEST_F(EngineStartTest, ALaunchUrlIsHandledAsALink) {
  links.launchUrl = u"movaro://import?url=https%3A%2F%2Fsub.example%2Fs"_qs;
  startEngine();
  pump([&] { return !events.isEmpty(); });
  EXPECT_EQ(events, (QList<EngineEvent>{ImportRequestEvent{u"https://sub.example/s"_qs}}));
}

// The tray is pushed only when its model changes, not on every state.
TEST_F(EngineStartTest, AnEqualTrayModelIsPushedOnce) {
  seedOneSubscription();
  startEngine();
  const qsizetype pushed = shell.trays.size();
  ASSERT_GT(pushed, 0);
  repository->setFrequency(u"s1"_qs, 12);  // a new state, the same menu-bar model
  // The frequency change produced a new state but an equal tray model, so nothing was pushed.
  EXPECT_EQ(shell.trays.size(), pushed);
  const QString second = engine->state().subscriptions[0].nodes[1].tag;
  // Selecting the other node changes the tray's node name, so exactly one more push follows.
  repository->select(second);
  ASSERT_EQ(shell.trays.size(), pushed + 1);
  EXPECT_EQ(shell.trays.last().node, engine->state().subscriptions[0].nodes[1].name);
}

// A listener that changes state from inside a delivery must still see states in the order they
// were made.
TEST_F(EngineStartTest, AListenerThatChangesStateSeesStatesInOrder) {
  seedOneSubscription();
  startEngine();
  const QString second = engine->state().subscriptions[0].nodes[1].tag;
  QList<std::optional<QString>> seen;
  bool reacted = false;
  // The registration must stay alive for the whole test, or the listener would stop being called.
  Registration nested = engine->stateChanges([&](const EngineState& state) {
    seen.append(state.selectedTag);
    // The reacted flag makes the nested select happen once, on the first state that carries
    // frequency 12, so the listener does not recurse forever.
    if (!reacted && state.subscriptions[0].frequencyHours == 12) {
      reacted = true;
      repository->select(second);  // emits again from inside the delivery
    }
  });
  repository->setFrequency(u"s1"_qs, 12);
  // Two deliveries: the frequency state without the new pick, then the state with it, never the
  // other way round.
  ASSERT_EQ(seen.size(), 2);
  EXPECT_NE(seen[0], std::optional<QString>(second));
  EXPECT_EQ(seen[1], std::optional<QString>(second));
  // The recording listener also ended on the newest state, and the tray followed the nested
  // selection.
  EXPECT_EQ(states.last(), engine->state());
  EXPECT_EQ(shell.trays.last().node, engine->state().subscriptions[0].nodes[1].name);
}

// Each preference setter publishes one state and writes the preferences store only when the value
// really changes.
TEST_F(EngineStartTest, PreferenceOperationsStoreChangedValuesOnly) {
  startEngine();
  const struct {
    const char* name;
    std::function<void(DefaultMovaroEngine&)> call;
    std::function<bool(const AppPreferences&)> holds;
  } cases[] = {
      {"language", [](DefaultMovaroEngine& e) { e.setLanguage(AppLanguage::english); },
       [](const AppPreferences& p) { return p.language == AppLanguage::english; }},
      {"appearance", [](DefaultMovaroEngine& e) { e.setAppearance(Appearance::dark); },
       [](const AppPreferences& p) { return p.appearance == Appearance::dark; }},
      {"auto connect", [](DefaultMovaroEngine& e) { e.setAutoConnect(true); },
       [](const AppPreferences& p) { return p.autoConnect; }},
      {"keep running", [](DefaultMovaroEngine& e) { e.setKeepRunningOnClose(false); },
       [](const AppPreferences& p) { return !p.keepRunningOnClose; }},
      {"rule source", [](DefaultMovaroEngine& e) { e.setRuleSource(UserRuleSource::custom); },
       [](const AppPreferences& p) { return p.ruleSource == UserRuleSource::custom; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // States are counted per case, since the earlier cases already added theirs.
    const qsizetype before = states.size();
    c.call(*engine);
    ASSERT_EQ(states.size(), before + 1);
    EXPECT_TRUE(c.holds(engine->state().preferences));
    // The store write is asynchronous, so the test waits for it before repeating the call.
    pump([&] { return c.holds(preferences.read()); });
    c.call(*engine);  // the same value again: no new state
    EXPECT_EQ(states.size(), before + 1);
  }
  // The shell hears the close behaviour also when it did not change.
  EXPECT_EQ(shell.closeBehavior, (QList<bool>{true, false, false}));
}

// Without a subscription, switching on fails locally with the add-a-subscription text and never
// reaches the platform; switching off acknowledges the failure and clears it.
TEST_F(EngineStartTest, ConnectingWithoutANodeShowsTheLocalFailureUntilAcknowledged) {
  startEngine();
  run(engine->setConnection(true));
  EXPECT_EQ(engine->state().phase, DisplayPhase::failed);
  EXPECT_EQ(engine->state().failureText, std::optional<QString>(u"先添加订阅并选择一条线路"_qs));
  EXPECT_EQ(platform.callCount(u"start"_qs), 0);
  run(engine->setConnection(false));
  EXPECT_EQ(engine->state().phase, DisplayPhase::disconnected);
  EXPECT_EQ(engine->state().failureText, std::nullopt);
}

TEST_F(EngineStartTest, ConnectingOfflineShowsTheNetworkFailure) {
  seedOneSubscription();
  // The fake network reports no connection, so the switch fails with the network text before any
  // tunnel start.
  platform.onCurrentNetwork = [] { return NetworkSnapshot{NetworkKind::none}; };
  startEngine();
  run(engine->setConnection(true));
  EXPECT_EQ(engine->state().failureText, std::optional<QString>(u"当前没有网络连接。"_qs));
  EXPECT_EQ(platform.callCount(u"start"_qs), 0);
}

// A switch during start waits until the stored subscriptions and the tunnel's state were read.
TEST_F(EngineStartTest, ConnectingDuringStartWaitsForTheStart) {
  // A held store answer keeps the start inside its load, so the switch below is issued while the
  // start is unfinished.
  seedOneSubscription();
  store->holdAnswer = std::make_shared<Hold>();
  makeEngine();
  Running<void> starting(engine->start());
  Running<void> switching(engine->setConnection(true));
  // The switch waits for the start rather than acting on the still-empty state.
  EXPECT_FALSE(switching.done());
  // No failure is shown yet, so the empty pre-load state did not produce the no-node failure.
  EXPECT_EQ(engine->state().failureText, std::nullopt);
  store->holdAnswer->open();
  pump([&] { return starting.done() && switching.done(); });
  switching.value();
  // The tunnel's status was queried, so the switch ran after the start had read the tunnel's
  // state.
  EXPECT_GE(platform.callCount(u"queryStatus"_qs), 1);
  // The switch saw the loaded subscription, so it did not fail for lack of a node.
  EXPECT_NE(engine->state().failureText, std::optional<QString>(u"先添加订阅并选择一条线路"_qs));
  EXPECT_EQ(platform.callCount(u"start"_qs), 1);  // the connect went ahead
}

TEST_F(EngineStartTest, TheLaunchPassRefreshesDueSubscriptions) {
  seedOneSubscription();  // never refreshed: due
  // The fetched body has three nodes, one more than the seeded two, so a finished refresh shows up
  // as a node count of three.
  fetcher.body(FetchIdentity::primary, u"Tokyo 01\nOsaka 02\nNagoya 03"_qs);
  startEngine();
  // Waits until the fetch was made and no subscription is still marked as refreshing.
  pump([&] { return !fetcher.calls.isEmpty() && repository->snapshot().refreshingIds.isEmpty(); });
  ASSERT_EQ(fetcher.calls.size(), 1);
  EXPECT_EQ(fetcher.calls[0].url, u"https://sub.example/a"_qs);
  pump([&] { return engine->state().subscriptions[0].nodes.size() == 3; });
}

TEST_F(EngineStartTest, TheMetadataBackfillRefetchesOnceOnlineThenWritesTheRevision) {
  // The same seed is started once offline and once online; the subscription was just refreshed, so
  // only the stored fetch revision 1 can cause a fetch.
  for (const bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "offline" : "online");
    engine.reset();
    repository.reset();
    fetcher.calls.clear();
    PersistedState state;
    SubscriptionSource source = sourceWith(u"s1"_qs, u"https://sub.example/a"_qs, {u"Tokyo 01"_qs});
    source.lastRefreshedAt = scheduler.now();  // not due by its interval
    state.subscriptions.append(source);
    state.subscriptionFetchRevision = 1;
    seed(state);
    // The network kind is captured per case, so the fake answers none in the offline round and
    // wifi in the online one.
    platform.onCurrentNetwork = [offline] { return NetworkSnapshot{offline ? NetworkKind::none : NetworkKind::wifi}; };
    fetcher.body(FetchIdentity::primary, u"Tokyo 01"_qs);
    startEngine();
    if (offline) {
      pump([&] { return !engine->state().subscriptions.isEmpty(); });
      // Offline, the backfill fetches nothing and the saved revision stays at 1.
      EXPECT_TRUE(fetcher.calls.isEmpty());
      // Settling lets pending saves finish, so savedState reflects what the engine wrote.
      settle();
      EXPECT_EQ(savedState().subscriptionFetchRevision, 1);
    } else {
      pump([&] { return infoLogged(u"metadata backfill done"_qs); });
      EXPECT_EQ(fetcher.calls.size(), 1);
      settle();
      // Online, one refetch is made and only then is the revision saved as 2.
      EXPECT_EQ(savedState().subscriptionFetchRevision, 2);
    }
  }
}

TEST_F(EngineStartTest, RoutingModeIsStoredAndShown) {
  startEngine();
  // The routing mode shows in the state at once and reaches the preferences store asynchronously.
  engine->setRoutingMode(RoutingMode::global);
  EXPECT_EQ(engine->state().preferences.routingMode, RoutingMode::global);
  pump([&] { return preferences.read().routingMode == RoutingMode::global; });
  EXPECT_TRUE(warnings().isEmpty()) << warnings().join(u'\n').toStdString();
}

TEST_F(EngineStartTest, EqualTrayLabelsArePushedOnce) {
  startEngine();
  TrayLabels labels;
  // The same labels set twice reach the shell once, since equal labels are not pushed again.
  engine->setTrayLabels(labels);
  engine->setTrayLabels(labels);
  EXPECT_EQ(shell.labels.size(), 1);
}

// Rule edits made before the stored rules are read are held and replayed on them.
TEST_F(EngineStartTest, RuleEditsDuringStartKeepTheStoredRules) {
  // Two stored rules that the start has not yet read when the edits below are made.
  PersistedState state;
  state.userRules = {UserRule{u"rule-1"_qs, u"a.test"_qs, UserRuleAction::proxy},
                     UserRule{u"rule-2"_qs, u"b.test"_qs, UserRuleAction::direct}};
  seed(state);
  // The held store answer keeps the stored rules unread while the edits are made.
  store->holdAnswer = std::make_shared<Hold>();
  makeEngine();
  Running<void> starting(engine->start());
  // Domain validation happens at once, even before the stored rules are read: an invalid domain
  // throws and is not held.
  EXPECT_THROW(engine->upsertRule(UserRuleAction::proxy, u"bad_domain"_qs, std::nullopt), MovaroFailure);
  engine->upsertRule(UserRuleAction::direct, u"c.test"_qs, std::nullopt);
  // Removing rule-1 refers to a stored rule the engine has not read yet; the removal is held and
  // applied after the load.
  engine->removeRule(u"rule-1"_qs);
  store->holdAnswer->open();
  pump([&] { return starting.done(); });
  settle();
  const QList<UserRule> rules = engine->state().rules;
  // The edits replayed on the stored rules: rule-1 removed, rule-2 kept in place, the new c.test
  // rule appended.
  ASSERT_EQ(rules.size(), 2);
  EXPECT_EQ(rules[0], (UserRule{u"rule-2"_qs, u"b.test"_qs, UserRuleAction::direct}));
  EXPECT_EQ(rules[1].domain, u"c.test"_qs);
  // A new rule gets an id of "rule-" followed by 16 lowercase hex digits.
  EXPECT_TRUE(QRegularExpression(u"^rule-[0-9a-f]{16}$"_qs).match(rules[1].id).hasMatch());
  EXPECT_EQ(savedState().userRules, rules);
}

TEST_F(EngineStartTest, RuleEditsAfterStartArePersisted) {
  startEngine();
  engine->upsertRule(UserRuleAction::proxy, u"a.test"_qs, std::nullopt);
  // value(0) returns an empty rule if the list is empty, so a failed upsert shows up as a mismatch
  // below rather than a crash.
  const QString id = engine->state().rules.value(0).id;
  settle();
  EXPECT_EQ(savedState().userRules, engine->state().rules);
  const qsizetype before = states.size();
  engine->removeRule(u"rule-unknown"_qs);  // no such rule: nothing changes
  EXPECT_EQ(states.size(), before);
  engine->removeRule(id);
  EXPECT_TRUE(engine->state().rules.isEmpty());
  settle();
  EXPECT_TRUE(savedState().userRules.isEmpty());
}

// A rule whose save fails stays in the list, the state says why it is not saved, and the retry
// saves it once the store can write again.
TEST_F(EngineStartTest, ARuleThatCannotBeSavedIsReportedKeptAndSavedLater) {
  startEngine();
  // Every store update now throws a state file exception carrying ENOSPC.
  store->failUpdates = std::make_exception_ptr(StateFileException(u"No space left on device"_qs, ENOSPC));
  engine->upsertRule(UserRuleAction::direct, u"a.test"_qs, std::nullopt);
  // Waits until the store has no pending work and the state reports the unsaved data.
  pump([&] { return store->pending == 0 && engine->state().unsaved.has_value(); });
  // ENOSPC is reported as diskFull with no text, since the screens can name that kind themselves.
  EXPECT_EQ(engine->state().unsaved, (StorageFailure{StorageFailureKind::diskFull, {}}));
  ASSERT_EQ(engine->state().rules.size(), 1);
  EXPECT_TRUE(savedState().userRules.isEmpty());
  // For a known kind the error log names only the exception type, without the store's message.
  EXPECT_EQ(log.messages(LogLevel::error).filter(u"persist rules failed"_qs),
            QStringList{u"persist rules failed: movaro::StateFileException"_qs});

  store->failUpdates = nullptr;
  // With writes allowed again, advancing the clock by the retry interval triggers the retry that
  // saves the rule and clears the unsaved report.
  scheduler.advance(DefaultMovaroEngine::kRulesSaveRetry);
  pump([&] { return store->pending == 0 && !engine->state().unsaved; });
  EXPECT_EQ(savedState().userRules, engine->state().rules);
}

// A rules save that fails for a reason the screens cannot name keeps the store's own words for
// the log.
TEST_F(EngineStartTest, ARulesSaveFailureOfNoKnownKindLogsTheStoresWords) {
  startEngine();
  // EIO has no kind of its own, so it is reported as other and keeps the store's message.
  store->failUpdates = std::make_exception_ptr(StateFileException(u"Input/output error"_qs, EIO));
  engine->upsertRule(UserRuleAction::direct, u"a.test"_qs, std::nullopt);
  pump([&] { return store->pending == 0 && engine->state().unsaved.has_value(); });
  // The message goes into the state so the screens can show what the store said.
  EXPECT_EQ(engine->state().unsaved, (StorageFailure{StorageFailureKind::other, u"Input/output error"_qs}));
  EXPECT_EQ(log.messages(LogLevel::error).filter(u"persist rules failed"_qs),
            QStringList{u"persist rules failed: movaro::StateFileException (Input/output error)"_qs});
}

// The subscriptions' save failure reaches the state too; writing that is off for the session
// is not retried.
TEST_F(EngineStartTest, ASubscriptionThatCannotBeSavedIsReportedInTheState) {
  startEngine();
  // The extra true flag marks writing as off for this session, which is reported as writesOff and,
  // per the comment above, not retried.
  store->failUpdates = std::make_exception_ptr(StateFileException(u"本次不写盘"_qs, 0, true));
  engine->addSubscription(std::nullopt, u"https://sub.example/new"_qs);
  pump([&] { return store->pending == 0 && engine->state().unsaved.has_value(); });
  EXPECT_EQ(engine->state().unsaved, (StorageFailure{StorageFailureKind::writesOff, {}}));
  // The subscription stays in the list even though it could not be saved.
  EXPECT_EQ(engine->state().subscriptions.size(), 1);
}

// The state tells from the start on that the stored state was not read, and where the file is.
TEST_F(EngineStartTest, AnUnreadStoredStateIsInTheStateFromTheStart) {
  {
    // The file is written and closed in its own scope, so its contents are on disk before the
    // start reads them.
    QFile file(realStore->statePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("garbage that is no state file");
  }
  startEngine();
  ASSERT_TRUE(engine->state().storedState.has_value());
  // The garbage is reported as unreadable and set aside instead of being overwritten.
  EXPECT_EQ(engine->state().storedState->status, StateLoadStatus::unreadable);
  EXPECT_TRUE(engine->state().storedState->setAside);
  // The set-aside copy keeps the state path with an ".unreadable-" suffix and exists on disk.
  EXPECT_TRUE(engine->state().storedState->filePath.startsWith(realStore->statePath() + u".unreadable-"_qs));
  EXPECT_TRUE(QFile::exists(engine->state().storedState->filePath));
}

// After the keychain refused at three starts, the start that gets the key shows the state again
// and tells that it was read back.
TEST_F(EngineStartTest, AStateSetAsideForARefusedKeyIsReadBackAndTold) {
  // Two stored subscriptions, then three loads with a refusing keychain, each through a fresh
  // store as a new launch would make.
  seed(twoSources(u"https://a.example/sub"_qs, u"https://b.example/sub"_qs));
  keys.refuse = true;
  for (int start = 1; start <= 3; ++start) {
    EncryptedFileStateStore refused(dir.path(), keys, log, scheduler);
    run(refused.load());
  }
  // The keychain answers again, so this start can read the set-aside state back.
  keys.refuse = false;
  startEngine();
  ASSERT_TRUE(engine->state().storedState.has_value());
  EXPECT_TRUE(engine->state().storedState->readBack);
  EXPECT_EQ(engine->state().storedState->status, StateLoadStatus::ok);
  // Both stored subscriptions are shown again after being read back.
  EXPECT_EQ(engine->state().subscriptions.size(), 2);
}

// The keychain refused at three starts and a subscription and a rule added meanwhile could not be
// saved. Once the keychain answers again, the retry of those saves reads the file set aside back:
// the earlier subscriptions, rule and pick join what was added (the pick made for lack of one gives
// way), all of it is saved, and the user is told.
TEST_F(EngineStartTest, AStateSetAsideForARefusedKeyIsReadBackDuringTheRunBesideWhatWasAdded) {
  // The earlier state holds two subscriptions, a pick of b1 and one rule.
  PersistedState earlier = twoSources(u"https://a.example/sub"_qs, u"https://b.example/sub"_qs);
  earlier.selectedTag = u"b1"_qs;
  earlier.userRules = {UserRule{u"rule-1"_qs, u"a.test"_qs, UserRuleAction::direct}};
  seed(earlier);
  keys.refuse = true;
  // Only two refused loads run here; the engine's own start below is the third, made while the
  // keychain still refuses.
  for (int start = 1; start < 3; ++start) {
    EncryptedFileStateStore refused(dir.path(), keys, log, scheduler);
    run(refused.load());
  }
  startEngine();
  ASSERT_TRUE(engine->state().storedState.has_value());
  EXPECT_TRUE(engine->state().storedState->keyRefused);
  // The refused key leaves the state empty and flagged as keyRefused.
  EXPECT_TRUE(engine->state().subscriptions.isEmpty());

  fetcher.body(FetchIdentity::primary, u"c1\nc2"_qs);
  engine->addSubscription(std::nullopt, u"https://c.example/sub"_qs);
  engine->upsertRule(UserRuleAction::proxy, u"c.test"_qs, std::nullopt);
  pump([&] {
    // Waits for the failed saves to be reported and for the new subscription's nodes to bring an
    // automatic pick.
    return store->pending == 0 && engine->state().unsaved.has_value() && engine->state().selectedTag.has_value();
  });
  EXPECT_EQ(engine->state().unsaved, (StorageFailure{StorageFailureKind::keyUnavailable, {}}));
  // c1 was picked only because nothing was selected.
  EXPECT_EQ(engine->state().selectedTag, u"c1"_qs);

  // With the keychain answering, the retry of the failed saves reads the set-aside file back.
  keys.refuse = false;
  pump([&] {
    return store->pending == 0 && !engine->state().unsaved && engine->state().storedState->readBack;
  });
  const EngineState state = engine->state();
  QStringList urls;
  for (const SubscriptionView& view : state.subscriptions) urls.append(view.url);
  // The earlier subscriptions come first, followed by the one added meanwhile.
  EXPECT_EQ(urls, (QStringList{u"https://a.example/sub"_qs, u"https://b.example/sub"_qs, u"https://c.example/sub"_qs}));
  QStringList domains;
  for (const UserRule& rule : state.rules) domains.append(rule.domain);
  EXPECT_EQ(domains, (QStringList{u"a.test"_qs, u"c.test"_qs}));
  // The earlier pick b1 replaces c1, which had been made only for lack of one.
  EXPECT_EQ(state.selectedTag, u"b1"_qs);
  EXPECT_EQ(state.storedState, (StoredStateNotice{StateLoadStatus::ok, {}, false, false, {}, false, true}));

  const PersistedState saved = savedState();
  QStringList savedUrls;
  for (const SubscriptionSource& source : saved.subscriptions) savedUrls.append(source.url);
  EXPECT_EQ(savedUrls, urls);
  EXPECT_EQ(saved.userRules, state.rules);
  EXPECT_EQ(saved.selectedTag, u"b1"_qs);
  // After the read back only the main encrypted state file remains; no set-aside copy is left in
  // the directory.
  EXPECT_EQ(QDir(dir.path()).entryList({u"state.json.enc*"_qs}, QDir::Files), QStringList{u"state.json.enc"_qs});
}

TEST_F(EngineStartTest, ChoosingANodeTurnsAutomaticSelectionOff) {
  seedOneSubscription();
  startEngine();
  const QString second = engine->state().subscriptions[0].nodes[1].tag;
  // An unknown tag changes nothing, so automatic selection stays on.
  run(engine->selectNode(u"no-such-node"_qs));
  EXPECT_TRUE(engine->state().automaticSelection);
  run(engine->selectNode(second));
  EXPECT_EQ(engine->state().selectedTag, std::optional<QString>(second));
  EXPECT_FALSE(engine->state().automaticSelection);
}

TEST_F(EngineStartTest, RemovingTheSelectedSubscriptionHidesItAndPicksAnother) {
  PersistedState state;
  state.subscriptions.append(sourceWith(u"s1"_qs, u"https://sub.example/a"_qs, {u"Tokyo 01"_qs}));
  state.subscriptions.append(sourceWith(u"s2"_qs, u"https://sub.example/b"_qs, {u"Paris 01"_qs}));
  seed(state);
  AppPreferences stored;
  // Automatic selection is stored off, so the test can see the removal turn it back on.
  stored.automaticSelection = false;
  run(preferences.write(stored));
  startEngine();
  repository->select(engine->state().subscriptions[0].nodes[0].tag);
  ASSERT_EQ(engine->state().selectedTag, std::optional<QString>(engine->state().subscriptions[0].nodes[0].tag));
  // The removal generation counts removals that were started; the double call below must raise it
  // by one only.
  const std::int64_t generation = engine->removalGeneration();
  const qsizetype before = states.size();
  engine->removeSubscription(u"s1"_qs);
  engine->removeSubscription(u"s1"_qs);  // already under way: one removal
  EXPECT_EQ(engine->removalGeneration(), generation + 1);
  ASSERT_GT(states.size(), before);
  const EngineState hidden = states[before];  // emitted before the background work began
  ASSERT_EQ(hidden.subscriptions.size(), 1);
  EXPECT_EQ(hidden.subscriptions[0].id, u"s2"_qs);
  // The hidden state drops the removed subscription, clears the selection and turns automatic
  // selection on.
  EXPECT_EQ(hidden.selectedTag, std::nullopt);
  EXPECT_TRUE(hidden.automaticSelection);
  // Waits until the repository has really removed the source and a new node has been picked.
  pump([&] { return repository->snapshot().sources.size() == 1 && engine->state().selectedTag.has_value(); });
  // The new pick is the first node of the remaining subscription, s2.
  EXPECT_EQ(engine->state().selectedTag, std::optional<QString>(engine->state().subscriptions[0].nodes[0].tag));
  // Neither the removal nor the repeated call logged an engine error.
  for (const auto& line : log.lines) EXPECT_FALSE(line.tag == u"engine"_qs && line.level == LogLevel::error);
}

TEST_F(EngineStartTest, DiagnosticsExportReportsTheHandOff) {
  startEngine();
  const FileHandoffResult result = run(engine->exportDiagnostics());
  // The fake hand-off answers saved at /tmp/x.txt and revealed, which is also what the info line
  // reports.
  EXPECT_EQ(result, FileHandoffResult::saved(u"/tmp/x.txt"_qs, true));
  EXPECT_TRUE(infoLogged(u"diagnostics handed off: saved + revealed"_qs));
  // From now on the hand-off throws; the exception reaches the caller and its message and detail
  // are logged as a warning.
  handoff.failure = FileHandoffException(u"没能保存"_qs, u"disk full"_qs);
  EXPECT_THROW(run(engine->exportDiagnostics()), FileHandoffException);
  EXPECT_TRUE(warnings().contains(u"diagnostics handoff failed: 没能保存 (disk full)"_qs));
}

TEST_F(EngineStartTest, ALatePermissionAnswerAfterSwitchingOffChangesNothing) {
  // A notifier whose permission answer waits on a hold; it must be installed before the engine
  // starts.
  HeldNotifier held;
  notifierInUse = &held;
  startEngine();
  // Enabling stays pending on the permission answer while the switch-off completes.
  Running<void> enabling(engine->setNotificationsEnabled(true));
  run(engine->setNotificationsEnabled(false));
  // The late answer arrives after notifications were switched off, and nothing is turned back on
  // by it.
  held.hold->open();
  pump([&] { return enabling.done(); });
  enabling.value();
  EXPECT_FALSE(engine->state().preferences.notificationsEnabled);
  EXPECT_FALSE(engine->state().notificationsBlocked);
  EXPECT_FALSE(preferences.read().notificationsEnabled);
}

TEST_F(EngineStartTest, LaunchAtLoginTakesTheShellsValueWhenItRefuses) {
  startEngine();
  // A successful set returns true and shows at once in the state.
  EXPECT_TRUE(run(engine->setLaunchAtLogin(true)));
  EXPECT_TRUE(engine->state().preferences.launchAtLogin);
  // The set now fails and the shell reports autostart off; the engine adopts the shell's value and
  // returns false.
  shell.failAutoStartSet = true;
  shell.autoStart = false;  // the shell's actual state wins
  EXPECT_FALSE(run(engine->setLaunchAtLogin(true)));
  EXPECT_FALSE(engine->state().preferences.launchAtLogin);
  EXPECT_TRUE(warnings().contains(u"autoStartSet failed: boom"_qs));
  shell.failAutoStart = true;  // the read fails as well: the stored value stays
  EXPECT_FALSE(run(engine->setLaunchAtLogin(true)));
  EXPECT_FALSE(engine->state().preferences.launchAtLogin);
}

TEST_F(EngineStartTest, SubscriptionsAreAddedAndRefreshedAndARemovedOneCannotBeEdited) {
  startEngine();
  fetcher.body(FetchIdentity::primary, u"Tokyo 01"_qs);
  // An address that is not a link is refused at once.
  EXPECT_THROW(engine->addSubscription(std::nullopt, u"not a link"_qs), MovaroFailure);
  // The id is returned before the fetch, which fills in the nodes later.
  const QString id = engine->addSubscription(u"Mine"_qs, u"https://sub.example/new"_qs);
  pump([&] { return !engine->state().subscriptions.isEmpty() && engine->state().subscriptions[0].nodes.size() == 1; });
  EXPECT_EQ(engine->state().subscriptions[0].name, u"Mine"_qs);
  engine->removeSubscription(id);
  // Editing a removed subscription throws with the subscriptionRemoved code and its own message.
  try {
    engine->editSubscription(id, u"Other"_qs, u"https://sub.example/other"_qs);
    FAIL() << "a removed subscription was edited";
  } catch (const MovaroFailure& failure) {
    EXPECT_EQ(failure.code(), FailureCode::subscriptionRemoved);
    EXPECT_EQ(failure.message(), u"这份订阅已被移除"_qs);
  }
}

TEST_F(EngineStartTest, AListenerSwitchingTheRoutingModeSeesStatesInOrder) {
  startEngine();
  QList<RoutingMode> seen;
  Registration nested = engine->stateChanges([&](const EngineState& state) {
    seen.append(state.preferences.routingMode);
    // The first delivery, for the language change, switches the routing mode from inside the
    // listener.
    if (seen.size() == 1) engine->setRoutingMode(RoutingMode::global);
  });
  engine->setLanguage(AppLanguage::english);
  // At least the language state and the routing state arrive, and global is the last mode seen.
  ASSERT_GE(seen.size(), 2);
  EXPECT_EQ(seen.first(), RoutingMode::rule);
  EXPECT_EQ(seen.last(), RoutingMode::global);
  EXPECT_EQ(seen.indexOf(RoutingMode::rule, 1), -1) << "an older state arrived after a newer one";
  EXPECT_EQ(states.last(), engine->state());
  EXPECT_EQ(engine->state().preferences.routingMode, RoutingMode::global);
  EXPECT_EQ(engine->state().preferences.language, AppLanguage::english);
}

TEST_F(EngineStartTest, PreparesConfigurationsFromTheCurrentNodesAndRules) {
  seedOneSubscription();
  // A macOS platform needs no downloaded rule sets, so the prepared configuration is ready at
  // once.
  platform.caps.kind = PlatformKind::macos;
  startEngine();
  // The custom rule source makes the seeded rule for a.test part of the configuration.
  engine->setRuleSource(UserRuleSource::custom);
  const QString tag = engine->state().subscriptions[0].nodes[1].tag;

  // Preparing with a tag gives a connect configuration over every connectable tag and the current
  // rules signature.
  const PreparedConfig connect = run(engine->prepare(tag, std::nullopt));
  EXPECT_EQ(connect.targetTag, tag);
  EXPECT_EQ(connect.tags, engine->connectableTags());
  EXPECT_EQ(connect.rulesSignature, engine->currentRulesSignature());
  EXPECT_TRUE(connect.rulesetsReady);  // macOS needs no downloaded rule sets
  EXPECT_TRUE(connect.configJson.contains(u"a.test"_qs));  // the custom rule is built in

  // Preparing without a tag gives a probe configuration whose target tag is empty.
  const PreparedConfig probe = run(engine->prepare(std::nullopt, std::nullopt));
  EXPECT_EQ(probe.targetTag, QString());
  // The engine's current outbounds JSON equals what the connect configuration carried.
  EXPECT_EQ(engine->currentOutboundsJson(), std::optional<QString>(connect.outboundsJson));
}

TEST_F(EngineStartTest, OnlyATunnelMethodThePlatformOffersIsStored) {
  // The platform offers only tun, while the stored default method is quick.
  platform.caps.methods = {TunnelMethod::tun};
  startEngine();  // the stored default is quick
  // Quick is not offered, so the stored quick stays unchanged.
  run(engine->setTunnelMethod(TunnelMethod::quick));
  EXPECT_EQ(engine->state().preferences.tunnelMethod, TunnelMethod::quick);
  // Tun is offered and is stored in the state and then in the preferences store.
  run(engine->setTunnelMethod(TunnelMethod::tun));
  EXPECT_EQ(engine->state().preferences.tunnelMethod, TunnelMethod::tun);
  pump([&] { return preferences.read().tunnelMethod == TunnelMethod::tun; });
  EXPECT_EQ(platform.callCount(u"stop"_qs), 0);  // nothing ran, so nothing restarts
}

TEST_F(EngineStartTest, ComingToTheForegroundRunsAnUpdatePass) {
  // With nothing stored the launch pass fetches nothing, so the first fetch below comes from the
  // add.
  startEngine();  // nothing stored: the launch pass finds nothing due
  fetcher.body(FetchIdentity::primary, u"Tokyo 01"_qs);
  const QString id = engine->addSubscription(std::nullopt, u"https://sub.example/a"_qs);
  pump([&] { return fetcher.calls.size() == 1 && repository->snapshot().refreshingIds.isEmpty(); });
  // Auto update every 6 hours, then the clock moves on 6 hours so the subscription is due.
  engine->setAutoUpdate(id, true);
  engine->setUpdateFrequency(id, 6);
  scheduler.advance(std::chrono::hours(6));
  fetcher.body(FetchIdentity::primary, u"Tokyo 01\nOsaka 02"_qs);
  // Coming to the foreground runs an update pass, which makes the second fetch with two nodes.
  engine->setForeground(true);
  pump([&] { return fetcher.calls.size() == 2 && repository->snapshot().refreshingIds.isEmpty(); });
  pump([&] { return engine->state().subscriptions[0].nodes.size() == 2; });
  EXPECT_EQ(engine->state().subscriptions[0].frequencyHours, 6);
}

TEST_F(EngineStartTest, NotificationSettingsAndPermissionReachTheNotifier) {
  startEngine();
  run(engine->openNotificationSettings());
  EXPECT_EQ(notifier.openSettingsCalls, 1);
  // The next openSettings call fails, which must only produce a warning.
  notifier.failNext.append(u"openSettings"_qs);
  run(engine->openNotificationSettings());  // a refusal is logged, not raised
  EXPECT_EQ(notifier.openSettingsCalls, 2);
  const QStringList warned = warnings();
  ASSERT_EQ(warned.size(), 1) << warned.join(u'\n').toStdString();
  EXPECT_TRUE(warned[0].startsWith(u"open notification settings failed: "_qs));

  run(engine->setNotificationsEnabled(true));
  ASSERT_TRUE(engine->state().preferences.notificationsEnabled);
  notifier.permissionAnswer = NotificationPermission::denied;  // turned off in the system settings
  // Reconciling with a denied permission turns the preference off, marks notifications blocked and
  // logs why.
  run(engine->reconcileNotifications());
  EXPECT_FALSE(engine->state().preferences.notificationsEnabled);
  EXPECT_TRUE(engine->state().notificationsBlocked);
  EXPECT_TRUE(infoLogged(u"notifications turned off in system settings"_qs));
  pump([&] { return !preferences.read().notificationsEnabled; });
  notifier.permissionAnswer = NotificationPermission::granted;  // allowed again: no longer blocked, still off
  // A granted permission clears the blocked mark but does not turn notifications back on.
  run(engine->reconcileNotifications());
  EXPECT_FALSE(engine->state().notificationsBlocked);
  EXPECT_FALSE(engine->state().preferences.notificationsEnabled);
}

TEST_F(EngineStartTest, AFailedDiagnosticsExportIsReportedWithoutAHandOff) {
  startEngine();
  // The log export fails, so no file exists to hand off.
  log.failExport = true;
  // The hand-off failure is armed but never reached; the thrown message is the engine's own
  // fallback text.
  handoff.failure = FileHandoffException(u"never reached"_qs);
  try {
    run(engine->exportDiagnostics());
    FAIL() << "a failed export was reported as handed off";
  } catch (const FileHandoffException& failure) {
    EXPECT_EQ(failure.message(), u"没能生成诊断日志文件，请稍后再试；也可以用「复制日志」。"_qs);
  }
  const QStringList warned = warnings();
  ASSERT_EQ(warned.size(), 1) << warned.join(u'\n').toStdString();
  EXPECT_TRUE(warned[0].startsWith(u"diagnostics export failed: "_qs));
  // The warning carries the log export's failure detail.
  EXPECT_TRUE(warned[0].contains(u"disk full"_qs));
}

TEST_F(EngineStartTest, TrayToggleWithATargetConnectsOnceWithoutAnEvent) {
  seedOneSubscription();
  startEngine();
  // The seeded subscription gives a connection target, so the toggle connects instead of opening
  // the home page.
  ASSERT_TRUE(engine->connectionTarget().has_value());
  shell.send(TrayToggle{});
  pump([&] { return platform.callCount(u"start"_qs) == 1; });
  // Settling shows the toggle caused exactly one start and no event.
  settle();
  EXPECT_EQ(platform.callCount(u"start"_qs), 1);
  EXPECT_TRUE(events.isEmpty());
}

TEST_F(EngineStartTest, AnAppliedAutomaticChoiceTurnsAutomaticSelectionOn) {
  seedOneSubscription();
  startEngine();
  const QString fast = engine->state().subscriptions[0].nodes[0].tag;
  const QString slow = engine->state().subscriptions[0].nodes[1].tag;
  run(engine->selectNode(slow));
  ASSERT_FALSE(engine->state().automaticSelection);
  // The latency poll answers 40 ms for the first node and 900 ms for the second, and reports the
  // test as finished.
  platform.onPollPreconnectUrlTest = [fast, slow] {
    return PreconnectUrlTestProgress{QHash<QString, int>{{fast, 40}, {slow, 900}}, true};
  };
  // The automatic choice picks the lower latency, 40 ms, and turns automatic selection back on.
  run(engine->selectAutomatic(u"s1"_qs));
  EXPECT_EQ(engine->state().selectedTag, std::optional<QString>(fast));
  EXPECT_TRUE(engine->state().automaticSelection);
  pump([&] { return preferences.read().automaticSelection; });
}

// Whether the window is in front reaches the notification centre: coming to the front withdraws
// the tunnel alerts a notifier posts itself.
TEST_F(EngineStartTest, TheAppComingToTheFrontWithdrawsTunnelAlerts) {
  // A notifier that posts its own tunnel alerts, which coming to the front withdraws.
  notifier.postsAlerts = true;
  startEngine();
  // Counts clears from here, since the start may already have cleared.
  const int before = notifier.clearCalls;
  engine->setAppActive(true);
  // Becoming active withdraws the alerts once.
  pump([&] { return notifier.clearCalls == before + 1; });
  engine->setAppActive(true);  // still in front: nothing more
  engine->setAppActive(false);
  pump([] { return true; });
  // Only the change to active clears, so going to the background added nothing.
  EXPECT_EQ(notifier.clearCalls, before + 1);
  engine->setAppActive(true);
  // A new change to active clears again.
  pump([&] { return notifier.clearCalls == before + 2; });
}

// The texts reach the notification centre, which renders the expiry reminders with them.
TEST_F(EngineStartTest, NotificationTextsRenderTheExpiryReminders) {
  PersistedState state;
  SubscriptionSource source = sourceWith(u"s1"_qs, u"https://sub.example/a"_qs, {u"Tokyo 01"_qs});
  source.userInfo = SubscriptionUserInfo{};
  // The subscription expires in ten days, within reach of the expiry reminders.
  source.userInfo->expire = scheduler.now() + std::chrono::hours(24 * 10);
  state.subscriptions.append(source);
  seed(state);
  notifier.schedules = true;
  startEngine();
  run(engine->setNotificationsEnabled(true));
  ASSERT_TRUE(engine->state().preferences.notificationsEnabled);
  EXPECT_TRUE(notifier.scheduled.isEmpty());  // nothing is rendered without texts

  // Collects the titles of one scheduled batch, so whole batches can be compared.
  const auto titlesOf = [](const QList<LocalNotice>& notices) {
    QStringList titles;
    for (const LocalNotice& notice : notices) titles.append(notice.title);
    return titles;
  };
  NotificationTexts texts;
  texts.expirySoonTitle = u"Ends soon"_qs;
  texts.expiredTitle = u"Ended"_qs;
  engine->setNotificationTexts(texts);
  // Once texts are set, the reminders are rendered and scheduled with those titles.
  pump([&] { return !notifier.scheduled.isEmpty(); });
  EXPECT_EQ(titlesOf(notifier.scheduled.last()), (QStringList{u"Ends soon"_qs, u"Ended"_qs}));

  texts.expirySoonTitle = u"即将到期"_qs;
  texts.expiredTitle = u"已到期"_qs;
  engine->setNotificationTexts(texts);
  // New texts reschedule the reminders, giving a second batch with the new titles.
  pump([&] { return notifier.scheduled.size() == 2; });
  EXPECT_EQ(titlesOf(notifier.scheduled.last()), (QStringList{u"即将到期"_qs, u"已到期"_qs}));
}

TEST_F(EngineStartTest, ANewAddressOrARemovalForgetsTheMeasuredLatencies) {
  // Each case changes the subscriptions after a latency was measured and says whether it is kept
  // and how many subscriptions remain.
  const struct {
    const char* name;
    std::function<void()> change;
    bool kept;
    qsizetype left;
  } cases[] = {
      {"a new name keeps them", [this] { engine->editSubscription(u"s1"_qs, u"Mine"_qs, u"https://sub.example/a"_qs); },
       true, 2},
      {"a new address forgets them",
       [this] { engine->editSubscription(u"s1"_qs, u"Mine"_qs, u"https://sub.example/a2"_qs); }, false, 2},
      {"a removal forgets them", [this] { engine->removeSubscription(u"s2"_qs); }, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    repository.reset();
    fetcher.calls.clear();
    PersistedState state;
    state.subscriptions.append(sourceWith(u"s1"_qs, u"https://sub.example/a"_qs, {u"Tokyo 01"_qs}));
    state.subscriptions.append(sourceWith(u"s2"_qs, u"https://sub.example/b"_qs, {u"Paris 01"_qs}));
    seed(state);
    // The platform supports the preconnect test, and every poll answers 40 ms for the first node.
    platform.caps.supportsPreconnectUrlTest = true;
    // Also the launch's own round may measure.
    platform.onPollPreconnectUrlTest = [] { return PreconnectUrlTestProgress{{{u"Tokyo 01"_qs, 40}}, true}; };
    startEngine();
    // Measures s1 explicitly, so a latency is known before the change.
    run(engine->testLatency(u"s1"_qs));
    ASSERT_EQ(engine->state().subscriptions[0].nodes[0].latencyMs, std::optional<int>(40));
    // The refetch after an address change answers with the same node name, so only the forgetting
    // differs.
    fetcher.body(FetchIdentity::primary, u"Tokyo 01"_qs);
    c.change();
    // Waits until refreshing has ended and the subscription count matches the case.
    pump([&] { return repository->snapshot().refreshingIds.isEmpty() && engine->state().subscriptions.size() == c.left; });
    settle();
    // In the removal case s1 stays first yet loses its latency too, so a removal forgets all
    // measured latencies, not only the removed ones.
    EXPECT_EQ(engine->state().subscriptions[0].nodes[0].latencyMs,
              c.kept ? std::optional<int>(40) : std::optional<int>());
  }
}

}  // namespace
}  // namespace movaro::repository_test
