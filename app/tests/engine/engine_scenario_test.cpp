// A subscription served over HTTPS on loopback is added, connected through, disconnected,
// refreshed on its period and found again by a second engine, all through the real components.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include "assets/asset_source.h"
#include "core/config/ruleset_installer.h"
#include "core/contracts/app_link_source.h"
#include "core/contracts/desktop_shell.h"
#include "core/contracts/file_handoff.h"
#include "core/engine/default_movaro_engine.h"
#include "core/runtime/local_calendar.h"
#include "core/storage/default_preferences_store.h"
#include "core/storage/encrypted_file_state_store.h"
#include "core/subscription/default_subscription_fetcher.h"
#include "core/http/io_http_transport.h"
#include "core/subscription/subscription_parser.h"
#include "core/subscription/subscription_repository.h"
#include "core_cli_platform.h"
#include "repository_fixture.h"
#include "runtime_harness.h"
#include "support/fake_local_notifier.h"
#include "test_pki.h"
#include "test_server.h"

namespace movaro::repository_test {
namespace {

using namespace std::chrono_literals;
using test_support::pumpUntil;
using test_support::Started;

// The macOS tunnel whose parsing runs go to the real engine binary.
class ParsingTunnel final : public test_support::ScriptedTunnel {
 public:
  // Builds the CLI on its own QtScheduler instead of the virtual one passed in, so the engine
  // binary's parsing runs on real event-loop time while the scripted tunnel follows the virtual
  // clock.
  explicit ParsingTunnel(Scheduler& scheduler)
      : ScriptedTunnel(scheduler), cli_(cliScheduler_, test_support::standinEngineSettings()) {
    // The platform capabilities decide which config form the engine builds; the first scenario
    // checks for that form's geo directory and push-service group in the start request.
    caps = macCapabilities();
  }
  // Only parsing and config import go to the real binary; every other tunnel call stays scripted
  // by ScriptedTunnel.
  QCoro::Task<KernelParseAnswer> parseSubscription(QString text) override {
    return cli_.parseSubscription(std::move(text));
  }
  QCoro::Task<QString> importConfigWithWarnings(QString text) override {
    return cli_.importConfigWithWarnings(std::move(text));
  }

 private:
  // Declared before cli_ on purpose: members are built in declaration order, so this scheduler
  // already exists when cli_ takes it in the initializer list.
  QtScheduler cliScheduler_;
  CoreCli cli_;
};

// A shell that keeps what the engine pushes: tray models pile up in trays for the phase checks,
// and the quit handler is held in quitting.
class Shell final : public DesktopShell {
 public:
  Registration commands(std::function<void(const TrayCommand&)> listener) override {
    return commands_.listen(std::move(listener));
  }
  void pushTrayLabels(TrayLabels) override {}
  void pushTray(TrayModel model) override { trays.append(std::move(model)); }
  QCoro::Task<bool> autoStartGet() override { co_return false; }
  // Reports the requested value back, as if the login item always took it.
  QCoro::Task<bool> autoStartSet(bool on) override { co_return on; }
  QCoro::Task<bool> launchedHidden() override { co_return false; }
  // The call is counted before the throw, so a test can wait for the call to happen even when it
  // fails.
  QCoro::Task<> setCloseBehavior(bool) override {
    ++closeCalls;
    if (failCloseBehavior) throw std::runtime_error("shell refused");
    co_return;
  }
  // Releasing the returned Registration empties quitting, so a dropped engine leaves no handler
  // behind.
  Registration beforeQuit(std::function<QCoro::Task<>()> handler) override {
    quitting = std::move(handler);
    return Registration([this] { quitting = {}; });
  }
  std::function<QCoro::Task<>()> quitting;
  QList<TrayModel> trays;
  int closeCalls = 0;
  bool failCloseBehavior = false;

 private:
  SyncBroadcast<TrayCommand> commands_;
};

// A link source that never emits a link and has no launch URL.
class Links final : public AppLinkSource {
 public:
  Registration links(std::function<void(const QString&)> listener) override { return links_.listen(std::move(listener)); }
  QCoro::Task<std::optional<QString>> takeLaunchUrl() override { co_return std::nullopt; }

 private:
  SyncBroadcast<QString> links_;
};

class Handoff final : public FileHandoff {
 public:
  // Every path is reported as saved.
  QCoro::Task<FileHandoffResult> handOff(QString path) override { co_return FileHandoffResult::saved(path, true); }
};

class Assets final : public AssetSource {
 public:
  // Any key ending in geoip-cn.txt gets one CIDR line and every other key one domain line, so the
  // ruleset installer has a small file to write for each.
  QCoro::Task<QByteArray> load(QString key) override {
    if (key.endsWith(u"geoip-cn.txt"_qs)) co_return QByteArray("1.0.1.0/24\n");
    co_return QByteArray("example.cn\n");
  }
};

// The real repository whose refresh can be made to fail before it begins.
class RefusingRepository final : public SubscriptionRepository {
 public:
  // Holds a reference, not ownership: the inner repository must outlive this wrapper, which is why
  // World::drop resets the wrapper before the repository.
  explicit RefusingRepository(SubscriptionRepository& inner) : inner_(inner) {}
  QCoro::Task<SubscriptionLoadReport> load() override { return inner_.load(); }
  QString add(const QString& name, const QString& url) override { return inner_.add(name, url); }
  SubscriptionEditOutcome edit(const QString& id, const QString& name, const QString& url) override {
    return inner_.edit(id, name, url);
  }
  QCoro::Task<> remove(QString id) override { return inner_.remove(std::move(id)); }
  // Fails as a task does, when awaited.
  QCoro::Task<bool> refresh(QString id) override {
    if (refuse) throw std::runtime_error("refresh refused");
    // The inner task is created only once the flag is passed, so a refused refresh never reaches
    // the fetcher.
    auto task = inner_.refresh(std::move(id));
    const bool refreshed = co_await std::move(task);
    co_return refreshed;
  }
  void select(const std::optional<QString>& tag) override { inner_.select(tag); }
  void setFrequency(const QString& id, int hours) override { inner_.setFrequency(id, hours); }
  void setAutoUpdate(const QString& id, bool on) override { inner_.setAutoUpdate(id, on); }
  QCoro::Task<> saveAgain() override { return inner_.saveAgain(); }
  UnsavedSubscriptionData unsavedData() const override { return inner_.unsavedData(); }
  SubscriptionsSnapshot snapshot() const override { return inner_.snapshot(); }
  Registration changes(std::function<void(const SubscriptionsSnapshot&)> listener) override {
    return inner_.changes(std::move(listener));
  }
  bool refuse = false;

 private:
  SubscriptionRepository& inner_;
};

// Three share links, one per line, encoded as a whole into base64 as a subscription body; their
// hosts and ports are the ones the servers and ports tables map each tag to.
std::string body() {
  const std::string links =
      "trojan://pw@jp.e2e.test:4431#%E6%97%A5%E6%9C%AC%2001\n"
      "vless://b831381d-6324-4d53-ad4f-8cda48b30811@hk.e2e.test:4432?security=tls#%E9%A6%99%E6%B8%AF%2002\n"
      "ss://YWVzLTI1Ni1nY206cGFzcw@10.9.8.7:4433#%E7%BE%8E%E5%9B%BD%2003\n";
  return QByteArray::fromStdString(links).toBase64().toStdString();
}

// Owns every real component on one temporary directory; declaration order matters, because the
// members' initializers take earlier members by reference, and the engine side lives in
// unique_ptrs so build() and drop() can remake it on the same files.
struct World {
  // The virtual clock starts at a fixed instant, so expiry and refresh times are the same on every
  // run.
  World() : fake(Instant::fromMillisSinceEpoch(1735689600000)) {
    const QString root = dir.path();
    tunnel.onDirectories = [root] {
      return AppDirectories{root + u"/support"_qs, root + u"/logs"_qs, root + u"/cache"_qs};
    };
    tunnel.onAppInfo = [] { return AppInfo{u"1.2.0"_qs, u"7"_qs, u"1.11.0"_qs, u"macos"_qs}; };
    // The time probe always answers not ok, so clock calibration never depends on an outside
    // server.
    tunnel.onNtpProbe = [](const QString&, std::chrono::microseconds) { return u"{\"ok\":false}"_qs; };
    QDir().mkpath(root + u"/logs"_qs);
    QDir().mkpath(root + u"/support"_qs);
    // Counts each fetch and serves the userinfo header: upload 1073741824 plus download 2147483648
    // is 3221225472 bytes, which the test reads back as 3.0 used out of 10737418240, shown as 10.0
    // total.
    server.on("/sub", [this](const http_test::SeenRequest&) {
      ++fetches;
      return http_test::Reply{200,
                              {{"subscription-userinfo", "upload=1073741824; download=2147483648; total=10737418240; expire=1893456000"},
                               {"profile-title", "base64:" + QByteArray("演示机场").toBase64().toStdString()}},
                              body(),
                              {}};
    });
    // The query carries a token; the first scenario checks that neither the full address nor the
    // token ends up in the log.
    url = server.url(u"/sub?token=s3cret"_qs);
    IoHttpTransport::Options options;
    // Every request goes direct to the loopback server, and the test PKI's CA file is what makes
    // its HTTPS certificate accepted.
    options.proxyFinder = [](const QUrl&) { return u"DIRECT"_qs; };
    options.caFile = pki.caFile();
    http = std::make_unique<IoHttpTransport>(fake, options);
    fetcher = std::make_unique<DefaultSubscriptionFetcher>(*http, u"Movaro/1.2.0 movaro-core/1.11.0"_qs, u"Movaro/1.2.0"_qs, log, fake);
    // Opening the key-value store is asynchronous, so real work is pumped until it is done before
    // the result is taken and the preferences store is built on it.
    Started<std::unique_ptr<SharedPreferencesKeyValueStore>> opening(
        SharedPreferencesKeyValueStore::open(log, root + u"/preferences.plist"_qs, fake.now()));
    pumpUntil([&] { return opening.done(); });
    kv = opening.take();
    preferences = std::make_unique<DefaultPreferencesStore>(*kv);
  }

  // Builds the storage, the real repository, the refusing wrapper around it and the engine; the
  // engine is handed the wrapper, so tests can make its refreshes fail, and states is cleared so
  // it only holds this engine's states.
  void build() {
    stateStore = std::make_unique<EncryptedFileStateStore>(dir.path() + u"/support"_qs, keys, log, fake);
    repository = std::make_unique<DefaultSubscriptionRepository>(*stateStore, *fetcher, parser, log, fake);
    refusing = std::make_unique<RefusingRepository>(*repository);
    EngineDependencies deps{AppInfo{u"1.2.0"_qs, QString(), QString(), u"macos"_qs},
                            links, *fetcher, handoff, *http, *kv, log, clock, notifier, *preferences, {}, rulesets, shell,
                            *stateStore, *refusing, tunnel, fake, calendar};
    // Calibration is pointed at a loopback address rather than any outside host.
    deps.clockSources = DefaultClockCalibrator::Sources{u"127.0.0.1:1"_qs, {}};
    engine = std::make_unique<DefaultMovaroEngine>(std::move(deps));
    states.clear();
    stateRegistration = engine->stateChanges([this](const EngineState& state) { states.append(state); });
  }

  // Tears down in reverse order of dependence: the state listener first, then the engine, the
  // wrapper, the repository and last the store they all write through; kv and preferences stay, so
  // the next build() reads the same settings.
  void drop() {
    stateRegistration = Registration();
    engine.reset();
    refusing.reset();
    repository.reset();
    stateStore.reset();
  }

  // Moves virtual time in steps, delivering real work between them.
  void advance(std::chrono::microseconds total, std::chrono::microseconds step = 1s) {
    for (std::chrono::microseconds moved{0}; moved < total; moved += step) {
      fake.advance(std::min(step, total - moved));
      test_support::pumpPosted();
    }
  }

  // Moves virtual time in steps of `step` until `until` holds, at most `limit`.
  void advanceUntil(const std::function<bool()>& until, std::chrono::microseconds limit,
                    std::chrono::microseconds step = 100ms) {
    // The condition is checked before each step, and the loop throws once limit is reached: with a
    // 1s limit and 100ms steps, at most ten steps are taken.
    for (std::chrono::microseconds moved{0}; !until(); moved += step) {
      if (moved >= limit) throw std::runtime_error("the state was not reached in virtual time");
      fake.advance(step);
      test_support::pumpPosted();
    }
  }

  // Flushes the log first, then joins the rotated file and the current one in that order; a file
  // that does not exist adds nothing.
  QString readLog() {
    Started<void> flushing(log.flush());
    pumpUntil([&] { return flushing.done(); });
    QString text;
    for (const QString& name : {u"/logs/app.log.1"_qs, u"/logs/app.log"_qs}) {
      QFile file(dir.path() + name);
      if (file.open(QIODevice::ReadOnly)) text += QString::fromUtf8(file.readAll());
    }
    return text;
  }

  const http_test::TestPki pki;
  // The server's certificate comes from pki, so pki must be declared, and built, before it.
  http_test::TestServer server{pki.trusted()};
  // Atomic because the server's handler increments it while the test reads it.
  std::atomic<int> fetches{0};
  QString url;
  // Declared before the tunnel, log, clock and calendar, which all take it by reference in their
  // initializers.
  FakeScheduler fake;
  QTemporaryDir dir;
  ParsingTunnel tunnel{fake};
  FileDiagnosticLog log{tunnel, fake};
  std::unique_ptr<SharedPreferencesKeyValueStore> kv;
  std::unique_ptr<DefaultPreferencesStore> preferences;
  std::unique_ptr<IoHttpTransport> http;
  std::unique_ptr<DefaultSubscriptionFetcher> fetcher;
  DefaultSubscriptionParser parser{tunnel, log};
  ScriptedKeyStore keys;
  Assets assets;
  // Rulesets go under support/rulesets, which is why the scan for readable addresses skips any
  // path containing rulesets.
  FileRulesetInstaller rulesets{assets, dir.path() + u"/support/rulesets"_qs, log};
  Shell shell;
  Links links;
  Handoff handoff;
  test_support::FakeLocalNotifier notifier;
  StopwatchMonotonicClock clock{fake};
  SystemLocalCalendar calendar{fake};
  std::unique_ptr<EncryptedFileStateStore> stateStore;
  std::unique_ptr<DefaultSubscriptionRepository> repository;
  std::unique_ptr<RefusingRepository> refusing;
  std::unique_ptr<DefaultMovaroEngine> engine;
  QList<EngineState> states;
  Registration stateRegistration;
};

// Delivers real work (sockets, the engine binary, workers) until `until` holds, leaving virtual
// time alone; names the line on which it gave up.
void settle(int line, FakeScheduler& fake, const std::function<bool()>& until) {
  // Wraps pumpUntil so a timeout names the test line that was waiting, as passed in by SETTLE.
  try {
    pumpUntil(fake, until);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error("line " + std::to_string(line) + ": " + error.what());
  }
}
#define SETTLE(fake, condition) settle(__LINE__, fake, condition)

TEST(EngineScenario, AddConnectDisconnectRefreshAndReopenThroughTheRealComponents) {
  World w;
  w.build();
  DefaultMovaroEngine& engine = *w.engine;
  {
    // Kept in its own scope so the Started holder is gone before the test goes on.
    Started<void> starting(engine.start());
    SETTLE(w.fake, [&] { return starting.done(); });
    starting.take();
  }

  // The id is returned at once while the fetch runs in the background; the wait is for parsed
  // nodes, no refresh still running and a selected tag.
  const QString id = engine.addSubscription(std::nullopt, w.url);
  SETTLE(w.fake, [&] {
    const EngineState s = engine.state();
    return s.subscriptions.size() == 1 && !s.subscriptions[0].nodes.isEmpty() && !s.subscriptions[0].updating &&
           s.selectedTag.has_value();
  });
  EngineState state = engine.state();
  ASSERT_EQ(state.subscriptions.size(), 1);
  const SubscriptionView& view = state.subscriptions[0];
  EXPECT_EQ(view.id, id);
  // The name comes from the profile-title header, whose value is base64-encoded after its prefix.
  EXPECT_EQ(view.name, u"演示机场"_qs);
  QStringList tags;
  QStringList flags;
  for (const NodeView& node : view.nodes) {
    tags.append(node.tag);
    flags.append(node.flag.value_or(QString()));
  }
  EXPECT_EQ(tags, (QStringList{u"日本 01"_qs, u"香港 02"_qs, u"美国 03"_qs}));
  EXPECT_EQ(flags, (QStringList{u"jp"_qs, u"hk"_qs, u"us"_qs}));
  ASSERT_TRUE(view.totalGb && view.usedGb);
  EXPECT_DOUBLE_EQ(*view.totalGb, 10.0);
  EXPECT_DOUBLE_EQ(*view.usedGb, 3.0);
  ASSERT_TRUE(view.expiresAt);
  // The header's expire is in seconds; the view holds milliseconds, so 1893456000 becomes
  // 1893456000000.
  EXPECT_EQ(view.expiresAt->toMillisSinceEpoch(), 1893456000000LL);
  ASSERT_TRUE(state.selectedTag);
  EXPECT_TRUE(tags.contains(*state.selectedTag));
  const QString selected = *state.selectedTag;
  const QHash<QString, QString> servers{{u"日本 01"_qs, u"jp.e2e.test"_qs},
                                        {u"香港 02"_qs, u"hk.e2e.test"_qs},
                                        {u"美国 03"_qs, u"10.9.8.7"_qs}};
  const QHash<QString, QString> ports{{u"日本 01"_qs, u"4431"_qs}, {u"香港 02"_qs, u"4432"_qs}, {u"美国 03"_qs, u"4433"_qs}};

  // A custom rule.
  engine.setRuleSource(UserRuleSource::custom);
  // Sets the rule source to custom and adds one proxy rule; the wait needs both to show in the
  // state before the connect builds its config.
  engine.upsertRule(UserRuleAction::proxy, u"rule.e2e.test"_qs, std::nullopt);
  SETTLE(w.fake, [&] {
    const EngineState s = engine.state();
    return s.preferences.ruleSource == UserRuleSource::custom && s.rules.size() == 1;
  });
  EXPECT_EQ(engine.state().rules[0].domain, u"rule.e2e.test"_qs);

  // Connect.
  w.tunnel.startScript.activeTag = selected;
  w.tunnel.onTrafficRate = [] { return std::optional<TrafficSample>(TrafficSample{1200, 3400}); };
  // Positions recorded before connecting, so only the states and trays that follow are checked.
  const qsizetype statesBefore = w.states.size();
  const qsizetype traysBefore = w.shell.trays.size();
  Started<void> connecting(engine.setConnection(true));
  // The start request is waited for with real work; the phases after it move with virtual time,
  // within 1s to connecting and 10s to connected.
  SETTLE(w.fake, [&] { return w.tunnel.startRequests.size() == 1; });
  w.advanceUntil([&] { return engine.state().phase == DisplayPhase::connecting; }, 1s);
  w.advanceUntil([&] { return engine.state().phase == DisplayPhase::connected; }, 10s);
  SETTLE(w.fake, [&] { return connecting.done(); });
  connecting.take();

  QList<DisplayPhase> phases;
  // Collapses repeated phases: disconnected, disconnected, connecting, connected, connected
  // becomes disconnected, connecting, connected.
  for (qsizetype i = statesBefore; i < w.states.size(); ++i) {
    if (phases.isEmpty() || phases.last() != w.states[i].phase) phases.append(w.states[i].phase);
  }
  EXPECT_EQ(phases, (QList<DisplayPhase>{DisplayPhase::disconnected, DisplayPhase::connecting, DisplayPhase::connected}));
  QList<TrayConnStatus> trayStates;
  for (qsizetype i = traysBefore; i < w.shell.trays.size(); ++i) {
    if (trayStates.isEmpty() || trayStates.last() != w.shell.trays[i].connStatus) trayStates.append(w.shell.trays[i].connStatus);
  }
  ASSERT_GT(traysBefore, 0);
  // The tray before the connect showed stopped; after it only starting and then running appear.
  EXPECT_EQ(w.shell.trays[traysBefore - 1].connStatus, TrayConnStatus::stopped);
  EXPECT_EQ(trayStates, (QList<TrayConnStatus>{TrayConnStatus::starting, TrayConnStatus::running}));
  ASSERT_FALSE(w.shell.trays.isEmpty());
  EXPECT_EQ(w.shell.trays.last().node, selected);

  ASSERT_EQ(w.tunnel.startRequests.size(), 1);
  const QString config = w.tunnel.startRequests[0].config;
  // For example, with 香港 02 selected, the config must contain
  // "server":"hk.e2e.test","server_port":4432.
  const QString endpoint =
      u"\"server\":\""_qs + servers.value(selected) + u"\",\"server_port\":"_qs + ports.value(selected);
  EXPECT_TRUE(config.contains(endpoint)) << config.toStdString();
  EXPECT_TRUE(config.contains(u"\"default\":\""_qs + selected + u'"')) << config.toStdString();
  EXPECT_TRUE(config.contains(u"DOMAIN-SUFFIX,rule.e2e.test,proxy"_qs)) << config.toStdString();
  // The macOS form: its geo directory and the push-service group.
  EXPECT_TRUE(config.contains(u"\"geo_dir\":\"/Library/Application Support/"_qs)) << config.toStdString();
  EXPECT_TRUE(config.contains(u"DOMAIN-SUFFIX,push.apple.com,apns"_qs)) << config.toStdString();

  // Traffic samples.
  w.advance(5s, 500ms);
  const TrafficSeries series = engine.traffic();
  ASSERT_FALSE(series.samples.isEmpty());
  EXPECT_EQ(series.samples.last(), (TrafficSample{1200, 3400}));

  // Disconnect.
  Started<void> stopping(engine.setConnection(false));
  // The stop request is waited for first, then a second of virtual time lets the phase reach
  // disconnected.
  SETTLE(w.fake, [&] { return w.tunnel.stopReasons.size() == 1; });
  w.advance(1s, 100ms);
  SETTLE(w.fake, [&] { return stopping.done() && engine.state().phase == DisplayPhase::disconnected; });
  stopping.take();
  EXPECT_EQ(w.tunnel.stopReasons, (QList<StopReason>{StopReason::user}));
  EXPECT_EQ(w.shell.trays.last().connStatus, TrayConnStatus::stopped);

  // The periodic pass fetches again after the frequency has passed.
  engine.setUpdateFrequency(id, 6);
  SETTLE(w.fake, [&] { return engine.state().subscriptions[0].frequencyHours == 6; });
  const int fetchesBefore = w.fetches;
  // Virtual time stops as soon as a fetch is under way, so no deadline runs while the socket is busy.
  const Instant changed = w.fake.now();
  w.advanceUntil([&] { return w.fetches > fetchesBefore || engine.state().subscriptions[0].updating; }, 6h + 15min,
                 1min);
  // One minute of slack, because time moves in one-minute steps: a fetch due at exactly six hours
  // may be seen one step early.
  EXPECT_GE(w.fake.now() - changed, 6h - 1min);
  SETTLE(w.fake, [&] { return w.fetches > fetchesBefore && !engine.state().subscriptions[0].updating; });

  // A second engine on the same files.
  {
    // Runs an update that returns the state as it is and waits for it, so the store has finished a
    // write before the engine is dropped.
    Started<PersistedState> flushing(w.stateStore->update([](const PersistedState& s) { return s; }));
    SETTLE(w.fake, [&] { return flushing.done(); });
  }
  w.drop();
  // A second engine on the same directory and the same kv and preferences, as after a relaunch.
  w.build();
  {
    Started<void> starting(w.engine->start());
    SETTLE(w.fake, [&] { return starting.done(); });
    starting.take();
  }
  const EngineState reopened = w.engine->state();
  ASSERT_EQ(reopened.subscriptions.size(), 1);
  EXPECT_EQ(reopened.subscriptions[0].url, w.url);
  EXPECT_EQ(reopened.subscriptions[0].nodes.size(), 3);
  EXPECT_EQ(reopened.selectedTag, selected);
  ASSERT_EQ(reopened.rules.size(), 1);
  EXPECT_EQ(reopened.rules[0].domain, u"rule.e2e.test"_qs);
  EXPECT_EQ(reopened.preferences.ruleSource, UserRuleSource::custom);

  // Nothing readable in the state files; the log keeps the address to itself.
  QDirIterator files(w.dir.path() + u"/support"_qs, QDir::Files, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    QFile file(files.next());
    if (file.fileName().contains(u"rulesets"_qs)) continue;
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    for (const QString& server : servers) EXPECT_FALSE(bytes.contains(server.toUtf8())) << file.fileName().toStdString();
  }
  const QString logText = w.readLog();
  EXPECT_FALSE(logText.isEmpty());
  const QUrl url(w.url);
  // Neither the full address, nor the loopback host with its port, nor the token may be in the
  // log.
  EXPECT_FALSE(logText.contains(w.url));
  EXPECT_FALSE(logText.contains(url.host() + u':' + QString::number(url.port()))) << logText.toStdString();
  EXPECT_FALSE(logText.contains(u"s3cret"_qs));
}

// Calls the engine starts without awaiting that then throw leave a warning in app.log, and the
// engine goes on serving.
TEST(EngineScenario, DetachedCallsThatThrowAreLoggedAndTheEngineGoesOn) {
  World w;
  w.build();
  DefaultMovaroEngine& engine = *w.engine;
  {
    Started<void> starting(engine.start());
    SETTLE(w.fake, [&] { return starting.done(); });
    starting.take();
  }
  engine.addSubscription(std::nullopt, w.url);
  SETTLE(w.fake, [&] {
    const EngineState s = engine.state();
    return s.subscriptions.size() == 1 && !s.subscriptions[0].updating && s.selectedTag.has_value();
  });
  w.tunnel.startScript.activeTag = engine.state().selectedTag;
  Started<void> connecting(engine.setConnection(true));
  SETTLE(w.fake, [&] { return w.tunnel.startRequests.size() == 1; });
  w.advanceUntil([&] { return engine.state().phase == DisplayPhase::connected; }, 10s);
  SETTLE(w.fake, [&] { return connecting.done(); });

  // The tunnel now refuses mode changes; the wait is for the shown mode to go back to rule after
  // the attempt to set global.
  w.tunnel.onSetMode = [](RoutingMode) { throw std::runtime_error("mode refused"); };
  engine.setRoutingMode(RoutingMode::global);
  w.advanceUntil([&] { return engine.state().preferences.routingMode == RoutingMode::rule; }, 10s);

  w.shell.failCloseBehavior = true;
  const int closeCallsBefore = w.shell.closeCalls;
  // Flips whatever the current value is, so the call to the shell always happens; the wait is on
  // the shell's call count, since the call fails.
  engine.setKeepRunningOnClose(!engine.state().preferences.keepRunningOnClose);
  SETTLE(w.fake, [&] { return w.shell.closeCalls == closeCallsBefore + 1; });

  // A refresh that throws as it is called, from an edit that changes the address.
  w.refusing->refuse = true;
  const SubscriptionView view = engine.state().subscriptions[0];
  engine.editSubscription(view.id, view.name, w.url + u"&v=2"_qs);
  SETTLE(w.fake, [&] { return engine.state().subscriptions[0].url.endsWith(u"&v=2"_qs); });
  w.refusing->refuse = false;

  // Each of the three failures must have left its own warning in the log read back from disk.
  const QString text = w.readLog();
  EXPECT_TRUE(text.contains(u"[WARN] engine: refresh failed: refresh refused"_qs)) << text.toStdString();
  EXPECT_TRUE(text.contains(u"[WARN] engine: setMode failed: setModeFailed: "_qs)) << text.toStdString();
  EXPECT_TRUE(text.contains(u"[WARN] engine: setCloseBehavior failed: shell refused"_qs)) << text.toStdString();

  // Still serving: the tunnel stops on request.
  Started<void> stopping(engine.setConnection(false));
  SETTLE(w.fake, [&] { return w.tunnel.stopReasons.size() == 1; });
  w.advanceUntil([&] { return stopping.done(); }, 10s);
  stopping.take();
  EXPECT_EQ(engine.state().phase, DisplayPhase::disconnected);
}

}  // namespace
}  // namespace movaro::repository_test
