/*
 * Wires a DefaultMovaroEngine to the repository test base through fakes held as members, and
 * defines those fakes. makeEngine builds the repository first, passes it with every fake into the
 * engine dependencies, swaps in loopback constants and records each published state and event.
 * startEngine calls makeEngine only when no engine exists yet, then pumps start() to its end, so a
 * test can seed state, adjust fakes or set notifierInUse before its first startEngine. pump bounds
 * the base's pump by virtual time, and TearDown fails on any recorded HTTP request to a host other
 * than 127.0.0.1.
 */
#pragma once

// The engine built over the real repository and store with scripted platform, shell, links and
// notifier, on one FakeScheduler; no request leaves the process.

#include <memory>
#include <stdexcept>
#include <type_traits>

#include <QUrl>

#include <gtest/gtest.h>

#include "core/config/kernel_config_constants.h"
#include "core/contracts/app_link_source.h"
#include "core/contracts/desktop_shell.h"
#include "core/contracts/file_handoff.h"
#include "core/contracts/http_transport.h"
#include "core/contracts/monotonic_clock.h"
#include "core/config/config_contracts.h"
#include "core/engine/default_movaro_engine.h"
#include "core/runtime/local_calendar.h"
#include "core/storage/default_preferences_store.h"
#include "fake_tunnel_platform.h"
#include "repository_fixture.h"
#include "support/fake_local_notifier.h"
#include "support/memory_key_value_store.h"

namespace movaro::repository_test {

// Takes the hold by value, so it lives as long as the coroutine, which finishes when the hold's
// future does.
inline QCoro::Task<> waitFor(std::shared_ptr<Hold> hold) {
  SharedFuture<void> future = hold->future();
  co_await future;
}

class FakeShell final : public DesktopShell {
 public:
  // Tray commands reach the engine only through send(), which publishes to the listeners
  // registered here.
  Registration commands(std::function<void(const TrayCommand&)> listener) override {
    return commands_.listen(std::move(listener));
  }
  void pushTrayLabels(TrayLabels pushed) override { labels.append(std::move(pushed)); }
  // Every pushed model is kept in order; tests read the newest with trays.last().
  void pushTray(TrayModel model) override { trays.append(std::move(model)); }
  // Waits on autoStartHold when one is set, then either throws or answers the stored autoStart
  // value.
  QCoro::Task<bool> autoStartGet() override {
    if (autoStartHold) {
      auto wait = waitFor(autoStartHold);
      co_await std::move(wait);
    }
    if (failAutoStart) throw std::runtime_error("boom");
    co_return autoStart;
  }
  // Answers the requested state unless told to fail.
  QCoro::Task<bool> autoStartSet(bool on) override {
    if (failAutoStartSet) throw std::runtime_error("boom");
    co_return on;
  }
  QCoro::Task<bool> launchedHidden() override { co_return false; }
  QCoro::Task<> setCloseBehavior(bool keepRunning) override {
    // Recorded before the failure check, so a failing call still appears in closeBehavior.
    closeBehavior.append(keepRunning);
    if (failCloseBehavior) throw std::runtime_error("boom");
    co_return;
  }

  Registration beforeQuit(std::function<QCoro::Task<>()> handler) override {
    quitting = std::move(handler);
    // The Registration carries a callback that empties quitting.
    return Registration([this] { quitting = {}; });
  }

  void send(const TrayCommand& command) { commands_.publish(command); }
  int listeners() const { return commands_.listenerCount(); }

  // The engine's last save before the application ends; none before its start.
  std::function<QCoro::Task<>()> quitting;
  QList<TrayModel> trays;
  QList<TrayLabels> labels;
  QList<bool> closeBehavior;
  bool autoStart = false;
  bool failAutoStart = false;
  bool failAutoStartSet = false;
  bool failCloseBehavior = false;
  std::shared_ptr<Hold> autoStartHold;

 private:
  SyncBroadcast<TrayCommand> commands_;
};

class FakeLinks final : public AppLinkSource {
 public:
  Registration links(std::function<void(const QString&)> listener) override { return links_.listen(std::move(listener)); }
  QCoro::Task<std::optional<QString>> takeLaunchUrl() override {
    // Counted before the failure check, so failing takes are counted too.
    ++takes;
    if (failTake) throw std::runtime_error("boom");
    co_return launchUrl;
  }
  void open(const QString& url) { links_.publish(url); }

  int takes = 0;
  bool failTake = false;
  std::optional<QString> launchUrl;

 private:
  SyncBroadcast<QString> links_;
};

class NoHandoff final : public FileHandoff {
 public:
  QCoro::Task<FileHandoffResult> handOff(QString) override {
    // A set failure is thrown as it is; otherwise a fixed saved result is returned.
    if (failure) throw *failure;
    co_return FileHandoffResult::saved(u"/tmp/x.txt"_qs, true);
  }
  std::optional<FileHandoffException> failure;
};

// Answers the permission request only when the test opens the hold.
class HeldNotifier final : public LocalNotifier {
 public:
  QCoro::Task<> show(LocalNotice) override { co_return; }
  QCoro::Task<> scheduleReminders(QList<LocalNotice>) override { co_return; }
  bool schedulesReminders() const override { return false; }
  bool postsTunnelAlerts() const override { return false; }
  QCoro::Task<> clearTunnelAlerts() override { co_return; }
  QCoro::Task<NotificationPermission> permission() override { co_return NotificationPermission::granted; }
  QCoro::Task<bool> requestPermission() override {
    // Every request waits on this one hold, opened by the test, and then answers true.
    auto wait = waitFor(hold);
    co_await std::move(wait);
    co_return true;
  }
  QCoro::Task<> openSettings() override { co_return; }
  QCoro::Task<> postReconnectPaused() override { co_return; }

  std::shared_ptr<Hold> hold = std::make_shared<Hold>();
};

class NoRulesets final : public RulesetInstaller {
 public:
  QCoro::Task<std::optional<QString>> ensureInstalled() override { co_return std::nullopt; }
};

// Every request fails as if there were no network; the asked addresses are kept.
class NoNetworkHttp final : public HttpTransport {
 public:
  QCoro::Task<HttpResult> send(HttpRequestSpec request, std::optional<CancelToken>) override {
    // The address is recorded before the throw so TearDown can check every host asked; the
    // trailing co_return keeps the function a coroutine.
    requested.append(request.uri);
    throw HttpTransportException(HttpFailureKind::offline, QStringLiteral("no network in tests"));
    co_return HttpResult{};
  }
  QList<QUrl> requested;
};

// The standard constants with every host a check or calibration could reach on loopback.
inline KernelConfigConstants loopbackConstants() {
  KernelConfigConstants constants = KernelConfigConstants::standard();
  constants.captivePortalUrl = u"http://127.0.0.1:1/hotspot-detect.html"_qs;
  constants.captivePortalHttpsUrl = u"https://127.0.0.1:1/hotspot-detect.html"_qs;
  constants.noContentUrl = u"https://127.0.0.1:1/generate_204"_qs;
  constants.mainlandDoh = u"https://127.0.0.1:1/dns-query"_qs;
  constants.secondMainlandDoh = u"https://127.0.0.1:1/dns-query"_qs;
  constants.ipv6Resolver = u"::1"_qs;
  constants.ntpServers = u"127.0.0.1:1"_qs;
  return constants;
}

// A platform built with the scheduler when it takes one (the scripted tunnel), else plainly.
template <typename Platform>
Platform makePlatform(Scheduler& scheduler) {
  // Chosen at compile time: a platform constructible from Scheduler& gets the fixture's scheduler.
  // The result is a prvalue, so under C++17 the platform need not be movable.
  if constexpr (std::is_constructible_v<Platform, Scheduler&>) {
    return Platform(scheduler);
  } else {
    return Platform();
  }
}

template <typename Platform>
class EngineFixture : public RepositoryTest {
 protected:
  EngineFixture() {
    // The platform reports its own app info, distinct from the AppInfo the engine is given in
    // makeEngine.
    platform.onAppInfo = [] { return AppInfo{u"9.9.9"_qs, u"77"_qs, u"1.11.0"_qs, u"fakeOS"_qs}; };
  }
  ~EngineFixture() override {
    // Engine first, then repository, both before the member fakes they use are destroyed.
    engine.reset();
    repository.reset();
  }
  void TearDown() override {
    for (const QUrl& url : http.requested) {
      EXPECT_TRUE(url.host() == u"127.0.0.1"_qs) << "asked for " << url.toString().toStdString();
    }
  }

  DefaultMovaroEngine& makeEngine() {
    // Built first because the dependencies refer to *repository.
    repository = makeRepository();
    // A notifier a test puts in notifierInUse before this call replaces the fixture's own.
    EngineDependencies deps{AppInfo{u"1.2.0"_qs, QString(), QString(), u"desktop"_qs},
                            links,
                            fetcher,
                            handoff,
                            http,
                            kv,
                            log,
                            clock,
                            notifierInUse ? *notifierInUse : static_cast<LocalNotifier&>(notifier),
                            preferences,
                            {},
                            rulesets,
                            shell,
                            *store,
                            *repository,
                            platform,
                            scheduler,
                            calendar};
    // Must come before clockSources, which reads deps.constants.ntpServers and would otherwise
    // take the standard servers.
    deps.constants = loopbackConstants();
    deps.clockSources = DefaultClockCalibrator::Sources{deps.constants.ntpServers, {}};
    engine = std::make_unique<DefaultMovaroEngine>(std::move(deps));
    // Every published state and event is appended, so a test can index states from the count taken
    // before an action.
    stateRegistration = engine->stateChanges([this](const EngineState& state) { states.append(state); });
    eventRegistration = engine->events([this](const EngineEvent& event) { events.append(event); });
    return *engine;
  }

 public:
  // Like the base's, but bounded in virtual time: periodic timers never run out, so a state that
  // is never reached fails instead of pumping forever.
  void pump(const std::function<bool()>& done, Scheduler::Duration limit = std::chrono::hours(1)) {
    // With the default hour, the base pump stops once virtual time passes now plus one hour, and
    // the check below then throws if the state was not reached.
    const Instant until = scheduler.now() + limit;
    RepositoryTest::pump([&] { return done() || scheduler.now() > until; });
    if (!done()) throw std::runtime_error("not reached within the virtual time limit");
  }

  void startEngine() {
    // Builds only when no engine exists, so a test may call makeEngine first and adjust it.
    if (!engine) makeEngine();
    Running<void> run(engine->start());
    pump([&] { return run.done(); });
    // Rethrows any failure of start().
    run.value();
  }

  QStringList warnings() const {
    // Only engine-tagged warn lines count; other tags and levels are ignored.
    QStringList out;
    for (const auto& line : log.lines) {
      if (line.tag == u"engine"_qs && line.level == LogLevel::warn) out.append(line.message);
    }
    return out;
  }
  bool infoLogged(const QString& message) const {
    // Needs the engine tag, the info level and an exact message match.
    for (const auto& line : log.lines) {
      if (line.tag == u"engine"_qs && line.level == LogLevel::info && line.message == message) return true;
    }
    return false;
  }

  void seedOneSubscription() {
    PersistedState state;
    state.subscriptions.append(sourceWith(u"s1"_qs, u"https://sub.example/a"_qs, {u"Tokyo 01"_qs, u"Osaka 02"_qs}));
    // Under the custom rule source, rule-1 puts DOMAIN-SUFFIX,a.test,proxy into the started
    // config.
    state.userRules = {UserRule{u"rule-1"_qs, u"a.test"_qs, UserRuleAction::proxy},
                       UserRule{u"rule-2"_qs, u"bad_domain"_qs, UserRuleAction::direct}};
    seed(state);
  }

  // Takes the base's scheduler, which is built before any member here.
  Platform platform = makePlatform<Platform>(scheduler);
  test_support::MemoryKeyValueStore kv;
  // Declared after kv, which it is built on.
  DefaultPreferencesStore preferences{kv};
  test_support::FakeLocalNotifier notifier;
  // Null means the engine gets the FakeLocalNotifier above.
  LocalNotifier* notifierInUse = nullptr;
  FakeShell shell;
  FakeLinks links;
  NoHandoff handoff;
  NoRulesets rulesets;
  NoNetworkHttp http;
  // Both read the scheduler's virtual time.
  StopwatchMonotonicClock clock{scheduler};
  SystemLocalCalendar calendar{scheduler};
  std::unique_ptr<DefaultSubscriptionRepository> repository;
  std::unique_ptr<DefaultMovaroEngine> engine;
  QList<EngineState> states;
  QList<EngineEvent> events;
  Registration stateRegistration;
  Registration eventRegistration;
};

}  // namespace movaro::repository_test
