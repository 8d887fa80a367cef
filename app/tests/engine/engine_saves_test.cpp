// What the engine tells about saves that failed: settings the settings file did not take, the
// rules' saves in the order they were asked for, and the last save when the application ends.
#include <cerrno>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include "core/storage/state_store.h"
#include "engine_fixture.h"

namespace movaro::repository_test {
namespace {

using test_support::FakeTunnelPlatform;

class EngineSavesTest : public EngineFixture<FakeTunnelPlatform> {
 protected:
  QStringList errors() const {
    QStringList out;
    for (const auto& line : log.lines) {
      if (line.tag == u"engine"_qs && line.level == LogLevel::error) out.append(line.message);
    }
    return out;
  }
  // What the shell's quit hands the engine, run to its end.
  void quit() {
    ASSERT_TRUE(shell.quitting) << "no last save was registered";
    Running<void> save(shell.quitting());
    pump([&] { return save.done(); });
    save.value();
  }
  static StorageFailure denied() { return {StorageFailureKind::denied, {}}; }
  void expectSettingKeptAndSavedBy(const std::function<void()>& writeAgain);
  // Runs the event loop, and waits for the store's worker, without moving the virtual clock.
  static void settleEvents(const std::function<bool()>& done) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 30000) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
      if (!done()) QThread::msleep(1);
    }
    ASSERT_TRUE(done());
  }
  static std::exception_ptr diskFull() {
    return std::make_exception_ptr(StateFileException(u"No space left on device"_qs, ENOSPC));
  }
};

// A setting the settings file does not take stays applied, the state says why, and it is written
// again by `writeAgain`; the notice goes only once the file holds it.
void EngineSavesTest::expectSettingKeptAndSavedBy(const std::function<void()>& writeAgain) {
  startEngine();
  kv.refuse = denied();
  engine->setAppearance(Appearance::dark);
  pump([&] { return engine->state().settingsUnsaved.has_value(); });
  EXPECT_EQ(engine->state().settingsUnsaved, denied());
  EXPECT_EQ(engine->state().preferences.appearance, Appearance::dark);  // still shown
  EXPECT_EQ(preferences.read().appearance, Appearance::system);
  EXPECT_TRUE(warnings().contains(u"settings not saved: denied"_qs)) << warnings().join(u'\n').toStdString();

  // Still refused: the retry keeps the notice.
  const qsizetype attempted = kv.writes.size();
  scheduler.advance(DefaultMovaroEngine::kSettingsSaveRetry);
  settleEvents([&] { return kv.writes.size() > attempted; });  // the retry is due now
  EXPECT_EQ(engine->state().settingsUnsaved, denied());

  kv.refuse.reset();
  writeAgain();
  pump([&] { return !engine->state().settingsUnsaved; });
  EXPECT_EQ(preferences.read().appearance, Appearance::dark);
  EXPECT_EQ(preferences.read(), engine->state().preferences);
}

TEST_F(EngineSavesTest, ASettingThatCannotBeSavedIsSavedWithTheNextChange) {
  expectSettingKeptAndSavedBy([this] { engine->setAutoConnect(true); });
  EXPECT_TRUE(preferences.read().autoConnect);
}

TEST_F(EngineSavesTest, ASettingThatCannotBeSavedIsSavedByTheRetry) {
  expectSettingKeptAndSavedBy([this] { scheduler.advance(DefaultMovaroEngine::kSettingsSaveRetry); });
}

// Open at login keeps its state in the login item, which the start reads back: a settings file
// that does not take it loses nothing, and nothing says otherwise.
TEST_F(EngineSavesTest, OpenAtLoginWrittenToItsOwnFileIsNotToldAsUnsaved) {
  startEngine();
  kv.refuse = denied();
  Running<bool> on(engine->setLaunchAtLogin(true));
  pump([&] { return on.done(); });
  EXPECT_TRUE(on.value());
  EXPECT_TRUE(engine->state().preferences.launchAtLogin);
  EXPECT_FALSE(preferences.read().launchAtLogin);
  EXPECT_EQ(engine->state().settingsUnsaved, std::nullopt);
  // A setting that only the settings file keeps is told.
  engine->setAutoConnect(true);
  pump([&] { return engine->state().settingsUnsaved.has_value(); });
  EXPECT_EQ(engine->state().settingsUnsaved, denied());
}

// A settings file set aside at open is in the stored-state notice, alone or beside the state file's.
TEST_F(EngineSavesTest, AnUnreadSettingsFileIsToldWithTheStoredState) {
  const UnreadableStoreFile settings{u"/p/prefs.json.unreadable-1"_qs, true};
  kv.unreadable = settings;
  startEngine();
  ASSERT_TRUE(engine->state().storedState.has_value());
  EXPECT_EQ(engine->state().storedState->settings, settings);
  EXPECT_EQ(engine->state().storedState->status, StateLoadStatus::ok);
}

TEST_F(EngineSavesTest, AnUnreadSettingsFileAndStateFileAreToldTogether) {
  const UnreadableStoreFile settings{u"/p/prefs.json"_qs, false};
  kv.unreadable = settings;
  {
    QFile file(realStore->statePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("garbage that is no state file");
  }
  startEngine();
  ASSERT_TRUE(engine->state().storedState.has_value());
  EXPECT_EQ(engine->state().storedState->settings, settings);
  EXPECT_EQ(engine->state().storedState->status, StateLoadStatus::unreadable);
  EXPECT_TRUE(engine->state().storedState->setAside);
}

// The rules' older save that succeeds while a newer one is still pending does not tell that the
// rules are saved: only the newest does, and here it fails.
TEST_F(EngineSavesTest, OnlyTheNewestRulesSaveClearsTheNotice) {
  startEngine();
  const auto held = [this] {
    auto hold = std::make_shared<Hold>();
    store->holdUpdates = hold;
    return hold;
  };
  const auto first = held();
  engine->upsertRule(UserRuleAction::direct, u"a.test"_qs, std::nullopt);
  const auto older = held();
  engine->upsertRule(UserRuleAction::proxy, u"b.test"_qs, std::nullopt);
  const auto newer = held();
  engine->upsertRule(UserRuleAction::proxy, u"c.test"_qs, std::nullopt);
  ASSERT_EQ(store->pending, 3);

  // Without moving the virtual clock, so that no retry joins in.
  store->failUpdates = diskFull();
  first->open();
  settleEvents([&] { return store->pending == 2; });
  ASSERT_TRUE(engine->state().unsaved.has_value());
  const qsizetype before = states.size();
  store->failUpdates = nullptr;
  older->open();
  settleEvents([&] { return store->pending == 1; });
  EXPECT_TRUE(engine->state().unsaved.has_value()) << "cleared while a newer save was pending";

  store->failUpdates = diskFull();
  newer->open();
  settleEvents([&] { return store->pending == 0; });
  EXPECT_EQ(engine->state().unsaved, (StorageFailure{StorageFailureKind::diskFull, {}}));
  for (qsizetype i = before; i < states.size(); ++i) EXPECT_TRUE(states[i].unsaved.has_value()) << i;
}

// At quit, what is not saved is saved once more; what still is not is logged as lost, by name.
TEST_F(EngineSavesTest, AQuitSavesOnceMoreAndLogsWhatIsLost) {
  seedOneSubscription();
  startEngine();
  const QString second = engine->state().subscriptions[0].nodes[1].tag;
  store->failUpdates = diskFull();
  kv.refuse = denied();
  engine->upsertRule(UserRuleAction::direct, u"new.test"_qs, std::nullopt);
  engine->addSubscription(std::nullopt, u"https://sub.example/new"_qs);
  run(engine->selectNode(second));
  engine->setAppearance(Appearance::dark);
  pump([&] {
    return store->pending == 0 && engine->state().unsaved.has_value() && engine->state().settingsUnsaved.has_value();
  });
  const int updates = store->updates;

  quit();
  EXPECT_GT(store->updates, updates) << "no last save of the state";
  EXPECT_EQ(errors().filter(u"quit"_qs),
            QStringList{u"quit with unsaved changes; lost: rules, subscriptions, selection, settings"_qs});

  // Writable again at the next quit: the last save takes it all and nothing is lost.
  store->failUpdates = nullptr;
  kv.refuse.reset();
  log.lines.clear();
  quit();
  EXPECT_EQ(engine->state().unsaved, std::nullopt);
  EXPECT_EQ(engine->state().settingsUnsaved, std::nullopt);
  EXPECT_TRUE(errors().isEmpty()) << errors().join(u'\n').toStdString();
  EXPECT_TRUE(infoLogged(u"quit: everything shown is saved"_qs));
  const PersistedState saved = savedState();
  EXPECT_EQ(saved.userRules, engine->state().rules);
  EXPECT_EQ(saved.subscriptions.size(), 2);
  EXPECT_EQ(saved.selectedTag, std::optional<QString>(second));
  EXPECT_EQ(preferences.read().appearance, Appearance::dark);
}

// What was saved is not named: only a failed part is.
TEST_F(EngineSavesTest, AQuitNamesOnlyWhatIsLost) {
  startEngine();
  kv.refuse = denied();
  engine->setAppearance(Appearance::dark);
  pump([&] { return engine->state().settingsUnsaved.has_value(); });
  quit();
  EXPECT_EQ(errors().filter(u"quit"_qs), QStringList{u"quit with unsaved changes; lost: settings"_qs});
}

// A save still under way at quit (a large state is encrypted on a worker) tells its outcome
// before the quit logs what is lost; one that does not end in time is named as not finished.
TEST_F(EngineSavesTest, AQuitWaitsForASaveStillUnderWay) {
  startEngine();
  const auto hold = std::make_shared<Hold>();
  store->holdUpdates = hold;
  engine->upsertRule(UserRuleAction::direct, u"late.test"_qs, std::nullopt);
  ASSERT_EQ(store->pending, 1);
  Running<void> save(shell.quitting());
  // Without moving the virtual clock: the wait has its bound.
  for (int i = 0; i < 20; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  EXPECT_FALSE(save.done()) << "the quit did not wait for the save under way";
  EXPECT_FALSE(infoLogged(u"quit: everything shown is saved"_qs));

  store->failUpdates = diskFull();
  hold->open();
  pump([&] { return save.done(); });
  save.value();
  EXPECT_FALSE(infoLogged(u"quit: everything shown is saved"_qs));
  EXPECT_EQ(errors().filter(u"quit"_qs), QStringList{u"quit with unsaved changes; lost: rules"_qs});
}

TEST_F(EngineSavesTest, AQuitEndsItsWaitWithinItsBound) {
  startEngine();
  const auto hold = std::make_shared<Hold>();
  store->holdUpdates = hold;
  engine->upsertRule(UserRuleAction::direct, u"late.test"_qs, std::nullopt);
  const Instant asked = scheduler.now();
  quit();
  EXPECT_LE(scheduler.now() - asked, std::chrono::microseconds(DefaultMovaroEngine::kLastSaveLimit));
  EXPECT_EQ(errors().filter(u"quit"_qs),
            QStringList{u"quit with unsaved changes; lost: a save not finished in time"_qs});
  hold->open();
  settle();
}

// A rules save still queued when the engine goes away writes the rules as they were asked to be
// saved, without reaching for the engine.
TEST_F(EngineSavesTest, ARulesSaveThatOutlivesTheEngineWritesTheRulesItWasAskedFor) {
  startEngine();
  const auto hold = std::make_shared<Hold>();
  store->holdUpdates = hold;
  engine->upsertRule(UserRuleAction::direct, u"late.test"_qs, std::nullopt);
  ASSERT_EQ(store->pending, 1);
  const QList<UserRule> asked = engine->state().rules;
  stateRegistration = {};
  eventRegistration = {};
  engine.reset();

  hold->open();
  settleEvents([&] { return store->pending == 0; });
  EXPECT_EQ(savedState().userRules, asked);
}

// Every operation that writes a setting, with the settings file refusing: the state tells it, the
// quit saves once more and names the settings as lost; writable at the next quit, it is saved.
class EveryOperationThatWritesASetting;

struct SettingCase {
  const char* name;
  std::function<void(EveryOperationThatWritesASetting&)> change;
  std::function<bool(const AppPreferences&, const KeyValueStore&)> saved;
};

class EveryOperationThatWritesASetting : public EngineSavesTest, public ::testing::WithParamInterface<SettingCase> {
 public:
  template <typename T>
  void await(QCoro::Task<T> task) {
    run(std::move(task));
  }
};

TEST_P(EveryOperationThatWritesASetting, IsToldWhenRefusedAndCoveredByTheQuit) {
  seedOneSubscription();
  startEngine();
  kv.refuse = denied();
  GetParam().change(*this);
  pump([&] { return engine->state().settingsUnsaved.has_value(); });
  EXPECT_EQ(engine->state().settingsUnsaved, denied());
  EXPECT_FALSE(GetParam().saved(preferences.read(), kv));
  quit();
  EXPECT_EQ(errors().filter(u"quit"_qs), QStringList{u"quit with unsaved changes; lost: settings"_qs});

  kv.refuse.reset();
  log.lines.clear();
  quit();
  EXPECT_TRUE(infoLogged(u"quit: everything shown is saved"_qs)) << errors().join(u'\n').toStdString();
  EXPECT_EQ(engine->state().settingsUnsaved, std::nullopt);
  EXPECT_TRUE(GetParam().saved(preferences.read(), kv));
  EXPECT_EQ(preferences.read(), engine->state().preferences);
}

const QString kIgnoredBuild = u"movaro.update.ignoredBuild"_qs;

INSTANTIATE_TEST_SUITE_P(
    Operations, EveryOperationThatWritesASetting,
    ::testing::Values(
        SettingCase{"RoutingMode", [](auto& t) { t.engine->setRoutingMode(RoutingMode::global); },
                    [](const AppPreferences& p, const KeyValueStore&) { return p.routingMode == RoutingMode::global; }},
        SettingCase{"RuleSource", [](auto& t) { t.engine->setRuleSource(UserRuleSource::custom); },
                    [](const AppPreferences& p, const KeyValueStore&) { return p.ruleSource == UserRuleSource::custom; }},
        SettingCase{"NodePickedByHand",
                    [](auto& t) { t.await(t.engine->selectNode(t.engine->state().subscriptions[0].nodes[1].tag)); },
                    [](const AppPreferences& p, const KeyValueStore&) { return !p.automaticSelection; }},
        SettingCase{"Appearance", [](auto& t) { t.engine->setAppearance(Appearance::dark); },
                    [](const AppPreferences& p, const KeyValueStore&) { return p.appearance == Appearance::dark; }},
        SettingCase{"Language", [](auto& t) { t.engine->setLanguage(AppLanguage::german); },
                    [](const AppPreferences& p, const KeyValueStore&) { return p.language == AppLanguage::german; }},
        SettingCase{"ConnectionMethod", [](auto& t) { t.await(t.engine->setTunnelMethod(TunnelMethod::tun)); },
                    [](const AppPreferences& p, const KeyValueStore&) { return p.tunnelMethod == TunnelMethod::tun; }},
        SettingCase{"AutoConnect", [](auto& t) { t.engine->setAutoConnect(true); },
                    [](const AppPreferences& p, const KeyValueStore&) { return p.autoConnect; }},
        SettingCase{"KeepRunningOnClose", [](auto& t) { t.engine->setKeepRunningOnClose(false); },
                    [](const AppPreferences& p, const KeyValueStore&) { return !p.keepRunningOnClose; }},
        SettingCase{"Notifications", [](auto& t) { t.await(t.engine->setNotificationsEnabled(true)); },
                    [](const AppPreferences& p, const KeyValueStore&) { return p.notificationsEnabled; }},
        SettingCase{"SkippedUpdate", [](auto& t) { t.await(t.engine->keepSetting(kIgnoredBuild, 30)); },
                    [](const AppPreferences&, const KeyValueStore& kv) { return kv.getInt(kIgnoredBuild) == 30; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace movaro::repository_test
