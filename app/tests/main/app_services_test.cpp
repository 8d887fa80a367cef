// The composition root's services against a scripted native side: the macOS set, the inert
// fallback when the native side cannot give directories or the preferences cannot be opened, and
// the update centre's identity.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "adapter_fixture.h"
#include "core/async/fake_scheduler.h"
#include "core/diag/file_diagnostic_log.h"
#include "core/engine/movaro_engine.h"
#include "core/model/failure.h"
#include "core/storage/key_value_store.h"
#include "core/update/update_center.h"
#include "main/app_services.h"
#include "runtime_harness.h"
#include "platform/system_paths.h"
#include "support/run_until_done.h"
#include "test_server.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test_support::PeerAnswer;
using test_support::runUntilDone;
using test_support::ScriptedPeer;
namespace cv = channels;

// Scripts the native side's directories answer with support, logs and cache under the given root,
// then serves events; a test may script "directories" again afterwards, as the fallback cases do,
// and the later answer is the one used.
struct Native {
  explicit Native(const QString& root) {
    peer.script("bridge/vpn", "directories",
                PeerAnswer::ok(cv::Value{{"support", (root + u"/support"_qs).toStdString()},
                                         {"logs", (root + u"/logs"_qs).toStdString()},
                                         {"cache", (root + u"/cache"_qs).toStdString()}}));
    peer.serveEvents();
  }
  // pair is declared before peer because peer's initializer takes pair.native(), and members are
  // built in declaration order.
  channels::MessengerPair pair;
  ScriptedPeer peer{pair.native(), {"bridge/vpn", "bridge/secure", "bridge/tray", "bridge/notify"}};
};

// Clock time is fixed by the fake scheduler, preferences go to a file in the temporary directory,
// and the extra CA file comes from the same test PKI the test server is built with.
struct Composition : ::testing::Test {
  Composition() : fake(Instant::fromMillisSinceEpoch(1767225600000)) {
    QDir().mkpath(dir.path() + u"/logs"_qs);
    QDir().mkpath(dir.path() + u"/support"_qs);
    settings.preferencesFile = dir.path() + u"/preferences.plist"_qs;
    settings.clockSources = DefaultClockCalibrator::Sources{QStringLiteral("127.0.0.1:1"), {}};
    settings.extraCaFile = pki.caFile();
  }

  // Each call builds a fresh platform set over the same channel, so two calls give two distinct
  // sets.
  AppServices macServices() {
    return AppServices::forPlatform(native.pair.app(), fake, paths, settings);
  }

  // Order matters: server needs pki, and paths and native need dir, all built before them.
  const http_test::TestPki pki;
  http_test::TestServer server{pki.trusted()};
  QTemporaryDir dir;
  FakeScheduler fake;
  SystemPaths paths = SystemPaths::relocated(dir.path() + u"/root"_qs, dir.path() + u"/tools"_qs);
  AppSettings settings;
  Native native{dir.path()};
};

// The running build counts as an installable application bundle.
class BundleInstaller final : public UpdateInstaller {
 public:
  explicit BundleInstaller(QString directory) : directory_(std::move(directory)) {}
  QCoro::Task<UpdateTarget> target() override {
    UpdateTarget target{UpdateInstallKind::macosApp, {u"macos"_qs}, directory_, u".zip"_qs, u"test bundle"_qs};
    co_return target;
  }
  QCoro::Task<InstallOutcome> install(VerifiedPackage) override {
    throw std::runtime_error("not in this test");
    // The co_return makes the body a coroutine, so the throw lands in the returned task instead of
    // escaping the call.
    co_return InstallOutcome(InstallHandedOff{});
  }

 private:
  QString directory_;
};

// Each call of the returned opener bumps the caller's counter, then fails; the counter must
// outlive every call.
PreferencesOpener failingPreferences(int* attempts) {
  return [attempts](FileDiagnosticLog&) -> QCoro::Task<std::unique_ptr<KeyValueStore>> {
    ++*attempts;
    throw std::runtime_error("preferences file is not readable");
    co_return std::unique_ptr<KeyValueStore>();
  };
}

// The build's identity is version 0.2.0, build "2", an empty third field and platform macos; the
// directories are asked for exactly once.
TEST_F(Composition, MacOsSetBuildsTheEngineWithTheBuildsIdentity) {
  AppComposition composition(fake, settings);
  MovaroEngine* engine = runUntilDone(composition.createEngine(macServices()), fake);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->appInfo(), (AppInfo{u"0.2.0"_qs, u"2"_qs, QString(), u"macos"_qs}));
  EXPECT_EQ(native.peer.callsOf("directories").size(), 1u);
}

// Logs are keyed by the tunnel platform object: asking twice for the same one returns the same
// log, another platform's object gets a different one.
TEST_F(Composition, OneLogPerTunnelPlatformObject) {
  AppComposition composition(fake, settings);
  AppServices services = macServices();
  AppServices inert = AppServices::unsupported(fake, u"macOS"_qs);
  FileDiagnosticLog& first = composition.diagnosticLogFor(services.tunnelPlatform);
  EXPECT_EQ(&composition.diagnosticLogFor(services.tunnelPlatform), &first);
  EXPECT_NE(&composition.diagnosticLogFor(inert.tunnelPlatform), &first);
}

// Whatever keeps the engine from being built, App still opens on the inert set and says why a
// connect cannot work; the first failure reaches the console callback.
TEST_F(Composition, FailedBuildFallsBackToTheInertSet) {
  struct Case {
    const char* name;
    bool directoriesFail;
    bool preferencesFail;
    const char* errorContains;
  };
  // When both fail, only the directories error is reported, since the callback receives just one
  // error.
  const Case cases[] = {
      {"directories", true, false, "directories"},
      {"preferences", false, true, "preferences file is not readable"},
      {"both", true, true, "directories"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Native local(dir.path());
    if (c.directoriesFail) local.peer.script("bridge/vpn", "directories", PeerAnswer::error("io", "disk gone"));
    AppComposition composition(fake, settings);
    AppServices services = AppServices::forPlatform(local.pair.app(), fake, paths, settings);
    int preferenceAttempts = 0;
    if (c.preferencesFail) services.openPreferences = failingPreferences(&preferenceAttempts);

    QStringList errors;
    // The fallback still yields an engine in every case; platform "fake" marks the inert set.
    MovaroEngine* engine = runUntilDone(
        composition.createEngineOrFallback(std::move(services), [&](const QString& e) { errors.append(e); }), fake);
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.first().contains(QLatin1String(c.errorContains))) << errors.first().toStdString();
    EXPECT_EQ(engine->appInfo().platform, u"fake"_qs);
    // The failed platform store is tried again by the inert set, which then keeps its
    // preferences in memory (it used to fail the same way and leave no interface).
    if (c.preferencesFail && !c.directoriesFail) {
      EXPECT_EQ(preferenceAttempts, 2);
    }

    // It starts and keeps its preferences for this run.
    runUntilDone(engine->start(), fake);
    engine->setAutoConnect(true);
    test_support::drainEvents();
    EXPECT_TRUE(engine->state().preferences.autoConnect);
  }
}

// The inert platform refuses every connect with the reason, and its environment report (part of
// an exported diagnostic log) carries the error that made App fall back.
TEST_F(Composition, InertPlatformExplainsWhyItCannotConnect) {
  // The reason and the error text are what the inert platform later refuses with and reports.
  AppServices inert = AppServices::unsupported(fake, u"macOS"_qs, AppComposition::inertFailureReason(),
                                               u"platformCallFailed: disk gone"_qs);
  try {
    runUntilDone(inert.tunnelPlatform->prepare(TunnelMethod::tun), fake);
    // Reached only if prepare returns instead of throwing.
    ADD_FAILURE() << "prepare did not refuse";
  } catch (const MovaroFailure& failure) {
    EXPECT_EQ(failure.code(), FailureCode::platformCallFailed);
    EXPECT_EQ(failure.message(), AppComposition::inertFailureReason());
  }
  // The report's lines are joined so the error can be found whichever line carries it.
  const QString report = runUntilDone(inert.tunnelPlatform->environmentReport(), fake).join(u"\n"_qs);
  EXPECT_TRUE(report.contains(u"platformCallFailed: disk gone"_qs)) << report.toStdString();
}

TEST_F(Composition, UpdateCentreOnlyWhereUpdatesInstallAndWithTheFixedUserAgent) {
  // The manifest answers 404, so the check finds nothing but the request is still recorded.
  server.on("/d/movaro-update/manifest.json", [](const http_test::SeenRequest&) {
    return http_test::Reply{404, {}, "", {}};
  });
  settings.updateEndpoints.keys = {{u"movaro-update-1"_qs, QString::fromLatin1(QByteArray(32, '\x01').toBase64())}};
  settings.updateEndpoints.manifestUrls = {QUrl(server.url(u"/d/movaro-update/manifest.json"_qs))};
  AppComposition composition(fake, settings);
  MovaroEngine* engine = runUntilDone(composition.createEngine(macServices()), fake);

  // The inert set has no installer, so no centre is built for it.
  EXPECT_EQ(runUntilDone(composition.createUpdateCenter(AppServices::unsupported(fake, u"macOS"_qs), *engine), fake),
            nullptr);

  AppServices services = macServices();
  // Only with an installer does createUpdateCenter return a centre.
  services.updateInstaller = std::make_shared<BundleInstaller>(dir.path() + u"/downloads"_qs);
  UpdateCenter* center = runUntilDone(composition.createUpdateCenter(services, *engine), fake);
  ASSERT_NE(center, nullptr);
  runUntilDone(center->start(), fake);
  auto checking = test_support::launch(center->checkNow(true));
  test_support::pumpUntil(fake, [&] { return checking.done(); });
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The agent carries the same version the engine reports.
  EXPECT_EQ(requests.front().header("User-Agent"), "Movaro/0.2.0");
}

}  // namespace
}  // namespace movaro
