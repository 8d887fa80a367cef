/*
 * Tests MovaroController against a fake engine, a fake update centre, a fake scheduler and a fixed
 * lifecycle. The tests cover how engine state and preferences map onto controller fields, how one
 * view model is kept per subscription id, local-time conversion, traffic padding, live and idle
 * traffic, and when freed memory is released. They also cover page events delivered later through
 * the event loop, engine failures turned into validation exceptions, operations forwarded under
 * their mapped names, listener registrations that end with the controller, and mirroring of the
 * update centre. The fixture counts ChangeNotifier::changed signals and traffic publications
 * separately, so tests can tell which updates reach which listeners.
 */
#include "state/movaro_controller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimeZone>

#include "core/async/fake_scheduler.h"
#include "engine_state_builders.h"
#include "fake_movaro_engine.h"
#include "fake_update_center.h"
#include "support/run_until_done.h"
#include "state/app_lifecycle.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test::engineStateOf;
using test::withLatency;
using test::withPhase;

class ControllerTest : public ::testing::Test {
 protected:
  // The fakes are declared before the controller, so they are built before it and destroyed after
  // it.
  ControllerTest() : controller(engine, &updates, scheduler, lifecycle) {
    // The connection is held so that the destructor can disconnect it while the controller still
    // exists.
    notifications = std::make_unique<QMetaObject::Connection>(
        QObject::connect(&controller, &ChangeNotifier::changed, [this] { ++notified; }));
    // trafficHold keeps the traffic listener registered for the fixture's lifetime.
    trafficHold = controller.traffic().listen([this](const auto&) { ++trafficChanges; });
  }
  ~ControllerTest() override { QObject::disconnect(*notifications); }

  // Gives a connected state with subs subscriptions of three nodes each, whose connection started
  // at since.
  EngineState connectedAt(Instant since, int subs = 1) {
    EngineState state = withPhase(engineStateOf(subs, 3), DisplayPhase::connected);
    state.connectedSince = since;
    return state;
  }

  FakeScheduler scheduler;
  FixedAppLifecycle lifecycle;
  FakeMovaroEngine engine;
  FakeUpdateCenter updates;
  MovaroController controller;
  std::unique_ptr<QMetaObject::Connection> notifications;
  Registration trafficHold;
  int notified = 0;
  int trafficChanges = 0;
};

TEST_F(ControllerTest, MapsPreferencesAndStateOntoItsFields) {
  EngineState state = engineStateOf(2, 2);
  state.preferences.appearance = Appearance::dark;
  state.preferences.routingMode = RoutingMode::global;
  state.preferences.ruleSource = UserRuleSource::custom;
  state.preferences.tunnelMethod = TunnelMethod::tun;
  state.preferences.autoConnect = true;
  state.preferences.launchAtLogin = true;
  state.preferences.keepRunningOnClose = false;
  state.preferences.notificationsEnabled = true;
  state.preferences.language = AppLanguage::english;
  state.notificationsBlocked = true;
  state.automaticSelection = false;
  state.rules = {UserRule{"r1", "a.example", UserRuleAction::direct}, UserRule{"r2", "*.b.example", UserRuleAction::proxy}};
  state.selectedTag = QStringLiteral("s1-1");
  state = withPhase(state, DisplayPhase::failed, QStringLiteral("连接失败"));
  engine.setState(state);

  // A single setState gives exactly one change notification.
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(controller.themeMode(), Appearance::dark);
  // Engine names map to controller names: RoutingMode::global becomes ProxyMode::global, and
  // tunnel tun becomes ConnectionMethod::tun.
  EXPECT_EQ(controller.mode(), ProxyMode::global);
  EXPECT_EQ(controller.ruleSource(), RuleSource::custom);
  EXPECT_EQ(controller.connectionMethod(), ConnectionMethod::tun);
  EXPECT_TRUE(controller.autoConnect());
  EXPECT_TRUE(controller.launchAtLogin());
  EXPECT_FALSE(controller.keepRunningOnClose());
  EXPECT_TRUE(controller.notificationsEnabled());
  EXPECT_TRUE(controller.notificationsBlocked());
  EXPECT_FALSE(controller.automaticSelection());
  EXPECT_EQ(controller.language(), AppLanguage::english);
  EXPECT_EQ(controller.phase(), ConnectionPhase::failed);
  EXPECT_EQ(controller.failureText(), QStringLiteral("连接失败"));
  ASSERT_EQ(controller.rules().size(), 2);
  // UserRule entries become SiteRule entries that keep the same id, pattern and action.
  EXPECT_EQ(controller.rules()[0], (SiteRule{"r1", "a.example", RuleAction::direct}));
  EXPECT_EQ(controller.rules()[1], (SiteRule{"r2", "*.b.example", RuleAction::proxy}));
  ASSERT_EQ(controller.subscriptions().size(), 2);
  // selectedTag "s1-1" makes the second subscription current, and its node with that tag becomes
  // the current node.
  EXPECT_EQ(controller.currentSubscription(), controller.subscriptions()[1]);
  ASSERT_TRUE(controller.currentNode());
  EXPECT_EQ(controller.currentNode()->name, QStringLiteral("Server 1"));
  EXPECT_EQ(controller.currentNode()->flag, QStringLiteral("jp"));
}

TEST_F(ControllerTest, ThemeAndPhaseTables) {
  const std::pair<Appearance, Appearance> themes[] = {{Appearance::system, Appearance::system},
                                                      {Appearance::light, Appearance::light},
                                                      {Appearance::dark, Appearance::dark}};
  // Each appearance is passed through unchanged to the theme mode.
  for (auto [appearance, expected] : themes) {
    EngineState state;
    state.preferences.appearance = appearance;
    engine.setState(state);
    EXPECT_EQ(controller.themeMode(), expected);
  }
  const std::pair<DisplayPhase, ConnectionPhase> phases[] = {{DisplayPhase::disconnected, ConnectionPhase::disconnected},
                                                             {DisplayPhase::connecting, ConnectionPhase::connecting},
                                                             {DisplayPhase::connected, ConnectionPhase::connected},
                                                             {DisplayPhase::failed, ConnectionPhase::failed}};
  for (auto [display, expected] : phases) {
    // withPhase on a default state; each display phase maps to the connection phase of the same
    // name.
    engine.setState(withPhase({}, display));
    EXPECT_EQ(controller.phase(), expected);
  }
}

TEST_F(ControllerTest, KeepsOneViewModelPerIdAndPrunesVanishedOnes) {
  engine.setState(engineStateOf(2, 1));
  auto first = controller.subscriptions()[0];
  auto second = controller.subscriptions()[1];
  controller.toggleGroup("s0");
  controller.toggleGroup("s1");

  EngineState renamed = engineStateOf(2, 1);
  renamed.subscriptions[0].name = "Renamed";
  renamed.subscriptions[0].updating = true;
  engine.setState(renamed);
  // Keeping the same id keeps the same object, and its fields are updated in place.
  EXPECT_EQ(controller.subscriptions()[0], first);
  EXPECT_EQ(first->name, "Renamed");
  EXPECT_TRUE(first->updating);

  EngineState without = engineStateOf(2, 1);
  without.subscriptions.removeFirst();
  engine.setState(without);
  ASSERT_EQ(controller.subscriptions().size(), 1);
  EXPECT_EQ(controller.subscriptions()[0], second);
  // Removing s0 also removes it from the expanded groups, while s1 stays expanded.
  EXPECT_EQ(controller.expandedGroups(), QSet<QString>{"s1"});
  // A sheet holding the vanished one still has a live object.
  EXPECT_EQ(first->name, "Renamed");

  engine.setState(engineStateOf(2, 1));
  // An id that returns gets a new object, not the pruned one, and it comes back collapsed.
  EXPECT_NE(controller.subscriptions()[0], first);
  EXPECT_FALSE(controller.expandedGroups().contains("s0"));
}

TEST_F(ControllerTest, ConvertsTimesToTheSchedulersLocalZone) {
  // Shanghai is UTC+8, so 01:05Z shows as 09:05 and midnight UTC on 1 February shows as 08:00 on
  // the same date.
  scheduler.setLocalTimeZone(QTimeZone(QByteArray("Asia/Shanghai")));
  EngineState state = engineStateOf(1, 1);
  state.subscriptions[0].lastRefreshedAt = Instant::fromIsoString(u"2025-01-01T01:05:00Z");
  state.subscriptions[0].expiresAt = Instant::fromIsoString(u"2025-02-01T00:00:00Z");
  engine.setState(state);
  const auto& sub = *controller.subscriptions()[0];
  ASSERT_TRUE(sub.updatedAt);
  EXPECT_EQ(sub.updatedAt->time().toString("HH:mm"), "09:05");
  ASSERT_TRUE(sub.expiresAt);
  EXPECT_EQ(sub.expiresAt->toString("yyyy-MM-dd HH:mm"), "2025-02-01 08:00");
}

TEST_F(ControllerTest, PadsTrafficAndMapsDirectionsByName) {
  engine.setState(connectedAt(scheduler.now()));
  TrafficSeries series;
  for (int i = 1; i <= 5; ++i) series.samples.append(TrafficSample{.up = i, .down = 100 * i});
  engine.publishTraffic(series);
  const auto& snap = *controller.traffic().value();
  // Five samples are padded to 31 points, with 26 zero points first and the samples after them in
  // order. "up" maps to upload and "down" to download, so sample i gives download 100*i and upload
  // i; the last point, 500/5, is also the current reading.
  ASSERT_EQ(snap.points().size(), 31);
  for (int i = 0; i < 26; ++i) EXPECT_EQ(snap.points()[i], TrafficPoint::zero()) << i;
  EXPECT_EQ(snap.points()[26], (TrafficPoint{.download = 100, .upload = 1}));
  EXPECT_EQ(snap.points()[30], (TrafficPoint{.download = 500, .upload = 5}));
  EXPECT_EQ(snap.download(), 500);
  EXPECT_EQ(snap.upload(), 5);
}

TEST_F(ControllerTest, EverySamplePublishesANewObjectEvenWhenEqual) {
  engine.setState(connectedAt(scheduler.now()));
  const int before = trafficChanges;
  TrafficSeries series;
  series.samples.append(TrafficSample{.up = 1, .down = 1});
  engine.publishTraffic(series);
  auto first = controller.traffic().value();
  engine.publishTraffic(series);
  // Publishing an equal series twice still gives two traffic publications, each a new object with
  // an equal value.
  EXPECT_EQ(trafficChanges, before + 2);
  EXPECT_NE(controller.traffic().value(), first);
  EXPECT_EQ(*controller.traffic().value(), *first);
  // The count stays at the 1 from setState, because traffic goes only to traffic listeners.
  EXPECT_EQ(notified, 1) << "traffic does not notify the controller's listeners";
}

TEST_F(ControllerTest, LiveOnlyWhileConnectedAndRestartsOnANewStartTime) {
  TrafficSeries series;
  series.samples.append(TrafficSample{.up = 7, .down = 9});
  engine.publishTraffic(series);
  // Traffic published while disconnected is ignored, and the idle traffic is shown.
  EXPECT_EQ(*controller.traffic().value(), MovaroController::idleTraffic()) << "ignored while disconnected";

  const Instant t0 = scheduler.now();
  engine.setState(connectedAt(t0));
  EXPECT_TRUE(controller.trafficLive());
  // On connect, the controller takes the series the engine already has, so download is 9 from the
  // sample published earlier.
  EXPECT_EQ(controller.traffic().value()->download(), 9) << "starts from the engine's current series";

  const int before = trafficChanges;
  engine.setState(connectedAt(t0));
  // The same connected phase with the same start time does not publish traffic again.
  EXPECT_EQ(trafficChanges, before) << "same phase and start: traffic left alone";

  engine.setState(withPhase(engineStateOf(1, 3), DisplayPhase::connecting));
  EXPECT_FALSE(controller.trafficLive());
  // Leaving the connected phase drops the traffic back to idle.
  EXPECT_EQ(*controller.traffic().value(), MovaroController::idleTraffic());

  scheduler.advance(10s);
  engine.setState(connectedAt(t0 + 8s));
  EXPECT_EQ(controller.connectedSince(), t0 + 8s);
  // The clock is advanced 10s and the connection started at t0+8s, so elapsed is now minus
  // connectedSince, which is 2s.
  EXPECT_EQ(controller.traffic().value()->elapsed(), 2s);
}

TEST_F(ControllerTest, ReleasesFreedMemoryOnceAConnectCameUpAndTheWorkSettled) {
  engine.setState(withPhase(engineStateOf(1, 3), DisplayPhase::connecting));
  // Waiting twice the release delay while only connecting schedules nothing.
  scheduler.advance(ReleaseAtRest::kWait * 2);
  const int start = controller.memoryRelease().releases();
  EXPECT_FALSE(controller.memoryRelease().pending()) << "connecting alone releases nothing";

  engine.setState(connectedAt(scheduler.now()));
  EXPECT_TRUE(controller.memoryRelease().pending());
  // The release happens exactly kWait after the connection came up: one microsecond short gives
  // none, and the last microsecond gives one.
  scheduler.advance(ReleaseAtRest::kWait - 1us);
  EXPECT_EQ(controller.memoryRelease().releases(), start);
  scheduler.advance(1us);
  EXPECT_EQ(controller.memoryRelease().releases(), start + 1);

  // Further states of the same connection (latencies, traffic) are no reason to release again.
  engine.setState(withLatency(connectedAt(scheduler.now() - ReleaseAtRest::kWait), "s0-1", 120));
  scheduler.advance(ReleaseAtRest::kWait * 3);
  EXPECT_EQ(controller.memoryRelease().releases(), start + 1);
}

TEST_F(ControllerTest, ReleasesFreedMemoryAfterTheNodesChanged) {
  struct Step {
    int subscriptions;
    int nodesEach;
    bool releases;
  };
  engine.setState(engineStateOf(1, 3));
  scheduler.advance(ReleaseAtRest::kWait);
  // The starting state is given kWait to settle first. In these steps, keeping the total of 5000
  // nodes across one or two subscriptions releases nothing, and so does repeating 1x3. The total
  // rising to 10000 or falling to 0 does release.
  for (const Step step : {Step{1, 3, false}, Step{1, 5000, true}, Step{2, 2500, false}, Step{1, 5000, false},
                          Step{2, 5000, true}, Step{0, 0, true}}) {
    const int before = controller.memoryRelease().releases();
    engine.setState(engineStateOf(step.subscriptions, step.nodesEach));
    scheduler.advance(ReleaseAtRest::kWait);
    EXPECT_EQ(controller.memoryRelease().releases(), before + (step.releases ? 1 : 0))
        << step.subscriptions << " x " << step.nodesEach;
  }
}

TEST_F(ControllerTest, ElapsedFollowsTheWallClockAndNeverGoesNegative) {
  const Instant t0 = scheduler.now();
  engine.setState(connectedAt(t0));
  // Elapsed follows the wall clock, so 61s after the start it reads 61s; the empty publication
  // just makes it be worked out again.
  scheduler.advance(61s);
  engine.publishTraffic({});
  EXPECT_EQ(controller.traffic().value()->elapsed(), 61s);
  // Moving the wall clock 5 minutes back would put the start in the future, and elapsed is clamped
  // to 0.
  scheduler.jumpWallClock(-5min);
  engine.publishTraffic({});
  EXPECT_EQ(controller.traffic().value()->elapsed(), 0s);
}

TEST_F(ControllerTest, PageEventsAndImportsReachTheShell) {
  QStringList imports, errors;
  auto a = controller.importRequests([&](const QString& url) { imports << url; });
  auto b = controller.linkErrors([&](const QString& text) { errors << text; });
  const std::pair<QString, MovaroPage> pages[] = {{"settings", MovaroPage::settings},
                                                  {"subscriptions", MovaroPage::subscriptions},
                                                  {"nowhere", MovaroPage::home},
                                                  {"settings", MovaroPage::settings},
                                                  {"home", MovaroPage::home}};
  for (const auto& [name, page] : pages) {
    engine.emitEvent(OpenPageEvent{name});
    // emitEvent does not change the page at once; the page changes only when the event loop runs.
    EXPECT_NE(controller.page(), page == MovaroPage::home ? MovaroPage::home : page) << "events arrive later";
    QCoreApplication::processEvents();
    // An unknown page name such as "nowhere" leads to home.
    EXPECT_EQ(controller.page(), page) << name.toStdString();
  }
  engine.emitEvent(ImportRequestEvent{"https://sub.example/x"});
  engine.emitEvent(ImportErrorEvent{"导入链接无效"});
  QCoreApplication::processEvents();
  EXPECT_EQ(imports, QStringList{"https://sub.example/x"});
  EXPECT_EQ(errors, QStringList{"导入链接无效"});
  // The pending import and link error are each handed out once, and a second take gives nullopt.
  EXPECT_EQ(controller.takePendingImport(), "https://sub.example/x");
  EXPECT_EQ(controller.takePendingImport(), std::nullopt);
  EXPECT_EQ(controller.takePendingLinkError(), "导入链接无效");
  EXPECT_EQ(controller.takePendingLinkError(), std::nullopt);
}

TEST_F(ControllerTest, ValidatedOperationsTurnEngineFailuresIntoMessages) {
  struct Case {
    QString operation;
    QString message;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"addSubscription", "请输入有效的 HTTP 或 HTTPS 订阅链接", [&] { controller.addSubscription("", "ftp://x"); }},
      {"addSubscription", "这份订阅已经添加", [&] { controller.addSubscription("", "https://a"); }},
      {"editSubscription", "这份订阅已被移除", [&] { controller.editSubscription("s0", "n", "https://a"); }},
      {"editSubscription", "这份订阅链接已经添加", [&] { controller.editSubscription("s0", "n", "https://a"); }},
      {"upsertRule", "这个网站已经有一条规则", [&] { controller.upsertRule(RuleAction::direct, "a.com", {}); }},
      {"upsertRule", "这条规则已被移除", [&] { controller.upsertRule(RuleAction::proxy, "a.com", "r9"); }},
  };
  for (const auto& c : cases) {
    // Whatever the failure code, the engine's message is carried unchanged in the
    // MovaroValidationException the call throws.
    engine.failNext(c.operation, MovaroFailure(FailureCode::duplicateSubscription, c.message));
    try {
      c.call();
      ADD_FAILURE() << "no exception for " << c.operation.toStdString();
    } catch (const MovaroValidationException& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Calls the engine refused are not recorded.
  EXPECT_EQ(engine.calls(), QStringList{}) << "a refused call is not recorded as done";

  controller.upsertRule(RuleAction::direct, "a.com", {});
  controller.upsertRule(RuleAction::proxy, "b.com", "r2");
  EXPECT_EQ(engine.calls(), (QStringList{"upsertRule(direct, a.com, <none>)", "upsertRule(proxy, b.com, r2)"}));
}

TEST_F(ControllerTest, AddReturnsTheCachedObjectOrAPlaceholder) {
  engine.setNextSubscriptionId("new");
  // The engine publishes no state for the new id, so a placeholder is built from the arguments,
  // with no nodes, auto-update on and 24 hours.
  auto placeholder = controller.addSubscription("Mine", "https://sub.example/new");
  EXPECT_EQ(placeholder->id(), "new");
  EXPECT_EQ(placeholder->name, "Mine");
  EXPECT_EQ(placeholder->url, "https://sub.example/new");
  EXPECT_TRUE(placeholder->nodes.isEmpty());
  EXPECT_TRUE(placeholder->autoUpdate);
  EXPECT_EQ(placeholder->frequencyHours, 24);
  EXPECT_EQ(notified, 1) << "the current state is applied with notification";

  engine.onCall("addSubscription", [&] { engine.setState(engineStateOf(1, 2)); });
  engine.setNextSubscriptionId("s0");
  auto added = controller.addSubscription("", "https://sub.example/0");
  EXPECT_EQ(added, controller.subscriptions()[0]);
  EXPECT_EQ(engine.calls().last(), "addSubscription(<none>, https://sub.example/0)");
}

TEST_F(ControllerTest, ForwardsOperationsWithTheirMappings) {
  engine.setState(engineStateOf(1, 1));
  controller.toggleGroup("s0");
  controller.setMode(ProxyMode::global);
  controller.setMode(ProxyMode::smart);
  controller.setConnectionMethod(ConnectionMethod::tun);
  controller.setRuleSource(RuleSource::custom);
  controller.setThemeMode(Appearance::system);
  controller.setUpdateFrequency("s0", 36);
  controller.setUpdateFrequency("s0", 12);
  controller.selectNode("s0-0");
  controller.selectAutomatic("s0");
  controller.removeSubscription("s0");
  EXPECT_FALSE(controller.expandedGroups().contains("s0"));
  // smart is sent as rule, and of the two frequency calls only the one with 12 is recorded;
  // toggleGroup reaches the engine not at all.
  EXPECT_EQ(engine.calls(), (QStringList{"setRoutingMode(global)", "setRoutingMode(rule)", "setTunnelMethod(tun)",
                                         "setRuleSource(custom)", "setAppearance(system)", "setUpdateFrequency(s0, 12)",
                                         "selectNode(s0-0)", "selectAutomatic(s0)", "removeSubscription(s0)"}));
}

TEST_F(ControllerTest, TrafficActivityFollowsTheLifecycle) {
  controller.setTrafficActive(true);
  lifecycle.set(AppLifecycleState::inactive);
  controller.setTrafficActive(false);
  lifecycle.set(AppLifecycleState::hidden);
  controller.setTrafficActive(false);
  // The fixed lifecycle starts in a state counted as foreground, so the first call also sends
  // setForeground(true). Being inactive sends only setAppActive(false), while being hidden adds
  // setForeground(false). setAppActive is sent on every call, but setForeground only when
  // foreground changes.
  EXPECT_EQ(engine.calls(), (QStringList{"setAppActive(true)", "setForeground(true)", "setAppActive(false)",
                                         "setAppActive(false)", "setForeground(false)"}));
}

TEST_F(ControllerTest, ExportTexts) {
  // Starts an export, lets the fake engine finish it with the given result, then runs the task to
  // its value.
  auto saved = [&](FileHandoffResult result) {
    auto task = controller.exportDiagnostics();
    engine.completeExport(result);
    return test_support::runUntilDone(std::move(task));
  };
  // A save to the downloads folder gives a message naming only the file; a shared hand-off gives
  // no message.
  EXPECT_EQ(saved(FileHandoffResult::saved("/home/u/Downloads/movaro-diagnostics.zip", true)),
            QStringLiteral("已存到「下载」文件夹：movaro-diagnostics.zip"));
  EXPECT_EQ(saved(FileHandoffResult::shared()), std::nullopt);

  auto failing = controller.exportDiagnostics();
  // A FileHandoffException comes out as a MovaroValidationException with the same message, while
  // other exceptions, like the runtime_error below, pass through unchanged.
  engine.failExport(std::make_exception_ptr(FileHandoffException("没能导出诊断日志，请稍后再试；也可以用「复制日志」。")));
  try {
    test_support::runUntilDone(std::move(failing));
    ADD_FAILURE() << "no exception";
  } catch (const MovaroValidationException& e) {
    EXPECT_EQ(e.message(), "没能导出诊断日志，请稍后再试；也可以用「复制日志」。");
  }
  auto other = controller.exportDiagnostics();
  engine.failExport(std::make_exception_ptr(std::runtime_error("disk")));
  EXPECT_THROW(test_support::runUntilDone(std::move(other)), std::runtime_error);
}

TEST_F(ControllerTest, RegistrationsEndWithTheController) {
  {
    MovaroController second(engine, &updates, scheduler, lifecycle);
    // The second controller adds its own state and traffic listeners, and destroying it removes
    // them, leaving the fixture's one of each.
    EXPECT_EQ(engine.stateListenerCount(), 2);
    EXPECT_EQ(engine.trafficListenerCount(), 2);
  }
  EXPECT_EQ(engine.stateListenerCount(), 1);
  EXPECT_EQ(engine.trafficListenerCount(), 1);
  EXPECT_EQ(engine.eventListenerCount(), 1);
  engine.setState(engineStateOf(1, 1));  // reaches only the live controller
  EXPECT_EQ(notified, 1);
}

TEST_F(ControllerTest, MirrorsTheUpdateCentreAndForwardsItsOperations) {
  EXPECT_TRUE(controller.updateSupported());
  int changes = 0;
  auto hold = controller.update().listen([&](const auto&) { ++changes; });
  UpdateState::Fields fields;
  fields.checking = true;
  updates.setFields(fields);
  EXPECT_TRUE(controller.update().value()->checking());
  const auto first = controller.update().value();
  // Publishing an identical state again still counts as a new publication, so there are 2 changes
  // and a new object, and controller listeners are not notified.
  updates.setState(updates.state());  // the same state again is still a new publication
  EXPECT_EQ(changes, 2);
  EXPECT_NE(controller.update().value(), first);
  EXPECT_EQ(notified, 0) << "update states do not notify the controller's listeners";

  test_support::runUntilDone(controller.start());
  QCoreApplication::processEvents();
  controller.setTrafficActive(true);
  controller.checkForUpdates();
  controller.startUpdate();
  controller.ignoreUpdate();
  controller.postponeUpdate();
  controller.backgroundUpdateDownload();
  controller.updatePromptShown();
  controller.confirmMeteredUpdateDownload();
  controller.cancelMeteredUpdateDownload();
  controller.requestUpdateInstallPermission();
  controller.clearUpdateCheckResult();
  // Each controller call maps to one update-centre call in the order shown; for example
  // checkForUpdates becomes checkNow(true) and clearUpdateCheckResult becomes clearManualResult().
  EXPECT_EQ(updates.calls(),
            (QStringList{"start()", "onForeground()", "checkNow(true)", "startUpdate()", "ignore()", "postpone()",
                         "backgroundDownload()", "promptShown()", "confirmMeteredDownload()", "cancelMeteredDownload()",
                         "requestInstallPermission()", "clearManualResult()"}));
  // start() also starts the engine.
  EXPECT_EQ(engine.calls().first(), "start()");
}

TEST(ControllerWithoutUpdatesTest, IgnoresUpdateOperationsAndShowsTheIdleState) {
  FakeScheduler scheduler;
  FixedAppLifecycle lifecycle;
  FakeMovaroEngine engine;
  // With no update centre, updates are unsupported, the state shown is idle, and update operations
  // are dropped; the engine receives only start and the activity calls.
  MovaroController controller(engine, nullptr, scheduler, lifecycle);
  EXPECT_FALSE(controller.updateSupported());
  EXPECT_EQ(controller.update().value()->phase(), UpdatePhase::idle);
  EXPECT_FALSE(controller.update().value()->checking());
  test_support::runUntilDone(controller.start());
  controller.setTrafficActive(true);
  controller.checkForUpdates();
  controller.startUpdate();
  controller.postponeUpdate();
  controller.clearUpdateCheckResult();
  EXPECT_EQ(engine.calls(), (QStringList{"start()", "setAppActive(true)", "setForeground(true)"}));
}

TEST(ControllerKernelTest, KernelVersionComesFromTheEngine) {
  FakeScheduler scheduler;
  FixedAppLifecycle lifecycle;
  FakeMovaroEngine engine;
  engine.setAppInfo(AppInfo{"1.2.0", "120", "1.11.4", "macos"});
  MovaroController controller(engine, nullptr, scheduler, lifecycle);
  // The kernel version is the third field of the engine's AppInfo.
  EXPECT_EQ(controller.kernelVersion(), "1.11.4");
}

}  // namespace
}  // namespace movaro
