/*
 * Tests UpdateCenter against fakes: a fake scheduler supplies virtual time, an in-memory key-value
 * store holds what a previous run left behind, and a fake checker, downloader and installer stand
 * in for the network and the system. The fixture's make() wires the centre's connection, reconnect
 * and network callbacks to fixture fields, so each test can change them between steps. run()
 * drives each coroutine to completion. A typical test seeds the store or the download directory,
 * calls start(), advances the clock past the first check, and then inspects state(), the store,
 * the log and the calls the fakes recorded. The last test checks how package file names map to
 * build numbers.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/time.h>

#include "core/async/detach.h"
#include "core/async/fake_scheduler.h"
#include "core/update/update_center.h"
#include "core/update/update_texts.h"
#include "storage/recording_log.h"
#include "support/run_until_done.h"
#include "update_center_fakes.h"
#include "update_test_support.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using update_test::FakeChecker;
using update_test::FakeDownloader;
using update_test::FakeInstaller;
using update_test::offering;

// Keys under which the centre keeps its markers; tests seed store.values under them to stand for
// an earlier run, and read them back afterwards.
const QString kPending = QStringLiteral("movaro.update.pendingBuild");
const QString kReconnect = QStringLiteral("movaro.update.reconnect");
const QString kIgnored = QStringLiteral("movaro.update.ignoredBuild");
const QString kInstallId = QStringLiteral("movaro.update.installId");
const QString kLastCheck = QStringLiteral("movaro.update.lastCheckAtMs");
const QString kAwaiting = QStringLiteral("movaro.update.awaitingPermission");

// gtest builds a fresh fixture for each TEST_F, so every field starts at its default there; tests
// that loop over cases reset by hand only the fields they change.
class UpdateCenterTest : public testing::Test {
 protected:
  UpdateCenterTest() {
    // The target's download directory is the "update" folder inside the temporary dir, and its
    // extension is .zip, so the files that touch() creates there are the ones the centre inspects
    // and cleans.
    installer.targetValue = UpdateTarget{UpdateInstallKind::macosApp, {QStringLiteral("macos")}, downloads(),
                                         QStringLiteral(".zip"), QStringLiteral("test bundle")};
  }

  // This only forms the path and does not create the folder; touch() and the centre create it when
  // needed.
  QString downloads() const { return dir.filePath(QStringLiteral("update")); }

  // Builds a new centre that shares the fixture's store, log and fakes, so a second make() stands
  // for a restart that finds the first run's markers. build is the running build number, and
  // useDownloader replaces the fixture's downloader when it is given. The lambdas read fixture
  // fields each time they are called, so a test can change connected, connectedThrows or network
  // after make() and the running centre sees the change.
  UpdateCenter& make(qint64 build = 5, UpdateDownloader* useDownloader = nullptr) {
    UpdateCenter::Inputs inputs{
        checker, useDownloader ? *useDownloader : downloader, installer, store, log, fake, build,
        [this] {
          // Lets a test make the connection query fail with an exception, for example after an
          // install has begun.
          if (connectedThrows) throw std::runtime_error("no tunnel answer");
          return connected;
        },
        [this]() -> QCoro::Task<> {
          // Counted so that tests can tell whether a fresh reconnect marker led to a reconnect.
          ++reconnects;
          co_return;
        },
        [this]() -> QCoro::Task<NetworkSnapshot> {
          // The snapshot is taken when the centre asks for it, not when make() runs.
          NetworkSnapshot current = network;  // a copy: GCC 12 moves from a member named in co_return
          co_return current;
        }, meteredAware, true};
    // keepSetting stays empty unless a test sets it;
    // ASkippedBuildGoesWithTheSettingsAndHoldsWhileNotSaved uses it to take the skipped build away
    // from the store.
    inputs.keepSetting = keepSetting;
    // make_unique builds the new centre before the assignment, so the previous centre is destroyed
    // only after the new one exists.
    center = std::make_unique<UpdateCenter>(std::move(inputs));
    return *center;
  }

  template <typename T>
  T run(QCoro::Task<T> task) {
    // Advances the fake scheduler until the task ends, with at most one hour of virtual time
    // allowed, and returns the task's result.
    return test_support::runUntilDone(std::move(task), fake, 1h);
  }

  // Starts the centre and runs its first check.
  void startAndCheck(qint64 build = 5) {
    make(build);
    run(center->start());
    // The first check is due 8 s after start: the first test shows no call at 7999 ms and one call
    // at 8000 ms. Advancing 8 s therefore runs exactly that check.
    fake.advance(8s);
  }

  const UpdateState& state() const { return center->state(); }
  // Virtual milliseconds since the epoch, the same scale the centre uses for kLastCheck and for
  // the reconnect marker's "at".
  qint64 nowMs() const { return fake.now().toMillisSinceEpoch(); }

  // Writes a one-byte file into the download directory and creates the directory first if needed.
  // With an age, both access and modification times are set that many hours before the fake
  // clock's now, so age-based cleanup sees the file as old even though the real clock has barely
  // moved.
  void touch(const QString& name, std::optional<std::chrono::hours> age = std::nullopt) {
    QDir().mkpath(downloads());
    const QString path = downloads() + QLatin1Char('/') + name;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("x");
    file.close();
    if (age) {
      // Example: an age of 25 h gives now/1000 − 90000 seconds, so the file looks 25 hours old on
      // the virtual clock.
      const qint64 seconds = fake.now().toMillisSinceEpoch() / 1000 - std::chrono::seconds(*age).count();
      struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
      ::utimes(path.toLocal8Bit().constData(), times);
    }
  }
  QStringList downloadEntries() const {
    // QDir::System is added so that special entries such as the link in
    // WipingTakesALinkAwayWithoutFollowingIt are listed as well; sorting makes the list comparable
    // to the expected ones.
    QStringList names = QDir(downloads()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    names.sort();
    return names;
  }

  QTemporaryDir dir;
  // Nothing scheduled runs until a test calls advance() or run(), which makes every timing below
  // exact.
  FakeScheduler fake;
  update_test::MemoryKeyValueStore store;
  testing_fakes::RecordingLog log;
  FakeChecker checker;
  FakeDownloader downloader;
  FakeInstaller installer;
  // The value the connection query returns to the centre.
  bool connected = false;
  bool connectedThrows = false;
  int reconnects = 0;
  NetworkSnapshot network;
  // Passed to the centre; with it set and network.kind cellular, downloads wait for the user's
  // consent.
  bool meteredAware = false;
  std::function<QCoro::Task<>(QString, qint64)> keepSetting;
  // Declared last, so it is destroyed before the scheduler, store and fakes it was built with.
  std::unique_ptr<UpdateCenter> center;
};

TEST_F(UpdateCenterTest, ChecksAfterEightSecondsThenEverySixHoursAndDownloadsInTheBackground) {
  // Offers build 7 to the running build 5, so the offer is newer and is downloaded in the
  // background.
  checker.answer = [] { return offering(7); };
  make();
  QList<UpdateState> published;
  Registration listening = center->changes().listen([&](const UpdateState& s) { published.append(s); });
  run(center->start());
  EXPECT_EQ(log.messages(LogLevel::info).first(), QStringLiteral("start: build 5, macosApp macos (test bundle)"));
  // One millisecond before the 8 s delay, nothing has been fetched.
  fake.advance(7999ms);
  EXPECT_EQ(checker.calls, 0);
  fake.advance(1ms);
  EXPECT_EQ(checker.calls, 1);
  // The background download finished within the same advance, so the offer is ready and prompts
  // without the user having engaged.
  EXPECT_EQ(state().phase(), UpdatePhase::ready);
  EXPECT_EQ(state().prompt(), UpdatePrompt::ready);
  EXPECT_EQ(state().received(), 100000);
  EXPECT_FALSE(state().engaged());
  EXPECT_FALSE(state().checking());
  EXPECT_EQ(downloader.downloads, QList<qint64>{7});
  // The check time is stored in virtual milliseconds, which lets the foreground rule compare it
  // with the fake clock.
  EXPECT_EQ(store.getInt(kLastCheck), nowMs());
  // With no install id stored, one of 32 characters is created and saved.
  EXPECT_EQ(store.getString(kInstallId)->size(), 32);

  // Listeners get every state later, from the event loop, in order; the last one is current.
  EXPECT_TRUE(published.isEmpty());
  QCoreApplication::processEvents();
  ASSERT_FALSE(published.isEmpty());
  EXPECT_TRUE(published.last() == state());
  // The first state published is an intermediate one, so every change is delivered and not only
  // the last.
  EXPECT_FALSE(published.first() == state());

  // The repeating check counts from the start: 21600 s after it.
  fake.advance(6h - 8s - 1ms);
  EXPECT_EQ(checker.calls, 1);
  fake.advance(1ms);
  EXPECT_EQ(checker.calls, 2);
  EXPECT_EQ(downloader.downloads.size(), 1);  // the same build: its package stays
  // The third check comes at start+12 h, which shows the interval stays fixed and does not drift
  // with check duration.
  fake.advance(6h);
  EXPECT_EQ(checker.calls, 3);
}

TEST_F(UpdateCenterTest, AnInstallIdShorterThanSixteenIsReplaced) {
  // A 15-character id is replaced and a 16-character id is kept; sixteen is the boundary.
  for (const auto& [stored, kept] : {std::pair{QStringLiteral("0123456789abcde"), false},
                                     std::pair{QStringLiteral("0123456789abcdef"), true}}) {
    store.values[kInstallId] = stored;
    checker.answer = [] { return update_test::nothingNewer(); };
    // Each pass builds a new centre over the same store, after the stored id has been overwritten.
    startAndCheck();
    const QString now = *store.getString(kInstallId);
    if (kept) {
      EXPECT_EQ(now, stored);
    } else {
      EXPECT_EQ(now.size(), 32);
      // A replacement is 32 lowercase hex characters.
      EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(now).hasMatch());
    }
  }
}

TEST_F(UpdateCenterTest, ForegroundChecksOnlyWhenTheLastCheckIsSixHoursOld) {
  struct Case {
    const char* name;
    std::optional<qint64> lastAgoMs;
    bool checks;
  };
  // 21600000 ms is six hours. A last check stored 5000 ms in the future also counts as due, so a
  // clock set back does not block checks.
  const std::vector<Case> cases = {
      {"never checked", std::nullopt, true},
      {"one millisecond short", 21600000 - 1, false},
      {"exactly six hours", 21600000, true},
      {"in the future", -5000, true},
  };
  for (const Case& c : cases) {
    // Cleared so that the kLastCheck written by an earlier case does not decide this one.
    store.values.clear();
    make();
    run(center->start());
    // Written after start() so that onForeground reads exactly this value; the centre's own first
    // check never ran, because the clock was not advanced by 8 s.
    if (c.lastAgoMs) store.values[kLastCheck] = nowMs() - *c.lastAgoMs;
    const int before = checker.calls;
    center->onForeground();
    // Counts only the fetches that onForeground itself started.
    EXPECT_EQ(checker.calls - before, c.checks ? 1 : 0) << c.name;
  }
}

TEST_F(UpdateCenterTest, TheReconnectMarkerCountsWithinItsWindow) {
  struct Case {
    const char* name;
    std::function<QString(qint64 now)> marker;
    bool fresh;
  };
  // Builds a marker JSON with "at" = now + offset and from 5 to 7, so the window bounds can be
  // tested to the millisecond.
  auto at = [](qint64 offset) {
    return [offset](qint64 now) {
      return QString::fromStdString(nlohmann::json({{"at", now + offset}, {"from", 5}, {"to", 7}}).dump());
    };
  };
  // A marker counts as fresh from 600000 ms before now up to 60000 ms after it, both bounds
  // included. One millisecond beyond either bound is stale, and so is a marker that is not valid
  // JSON, whose "at" is text, or that has no "at".
  const std::vector<Case> cases = {
      {"a minute ahead", at(60000), true},
      {"ten minutes old", at(-600000), true},
      {"one millisecond older", at(-600001), false},
      {"a minute and a millisecond ahead", at(60001), false},
      {"not JSON", [](qint64) { return QStringLiteral("{at:"); }, false},
      {"at as text", [](qint64 now) { return QStringLiteral("{\"at\":\"%1\"}").arg(now); }, false},
      {"no at", [](qint64) { return QStringLiteral("{\"from\":5}"); }, false},
  };
  for (const Case& c : cases) {
    store.values.clear();
    log.lines.clear();
    reconnects = 0;
    // The marker is computed from the fake clock, the same clock the centre reads when it judges
    // freshness.
    store.values[kReconnect] = c.marker(nowMs());
    make();
    run(center->start());
    EXPECT_EQ(reconnects, c.fresh ? 1 : 0) << c.name;
    // The marker is removed whether it was used or ignored, so a later start cannot act on it
    // again.
    EXPECT_FALSE(store.values.contains(kReconnect)) << c.name;
    EXPECT_TRUE(log.messages(LogLevel::info)
                    .contains(c.fresh ? QStringLiteral("reconnect marker found (fresh); reconnecting")
                                      : QStringLiteral("reconnect marker found (stale); ignored")))
        << c.name;
  }
}

TEST_F(UpdateCenterTest, ThePendingBuildDecidesWhatTheDownloadDirectoryKeeps) {
  struct Case {
    const char* name;
    std::optional<qint64> pending;
    QStringList left;
  };
  // pending 5 equals the running build, so the upgrade took: every package, including .part files,
  // is removed, and other entries go by age (25 h old removed, 23 h kept). pending 7 is above the
  // running build, so the install failed and everything stays. With no pending build, packages of
  // older builds (4) and stale entries go, and a newer build's partial download (9) stays.
  const std::vector<Case> cases = {
      {"upgraded: every package goes, other entries by age", 5, {QStringLiteral("fresh.log")}},
      {"failed: everything stays", 7,
       {QStringLiteral("fresh.log"), QStringLiteral("macos-1.4-4.zip"), QStringLiteral("macos-1.9-9.zip.part"),
        QStringLiteral("old.log")}},
      {"no pending build: old builds and stale entries go", std::nullopt,
       {QStringLiteral("fresh.log"), QStringLiteral("macos-1.9-9.zip.part")}},
  };
  for (const Case& c : cases) {
    // Each case starts from the same four entries.
    QDir(downloads()).removeRecursively();
    touch(QStringLiteral("macos-1.4-4.zip"));
    touch(QStringLiteral("macos-1.9-9.zip.part"));
    touch(QStringLiteral("old.log"), std::chrono::hours(25));
    touch(QStringLiteral("fresh.log"), std::chrono::hours(23));
    store.values.clear();
    if (c.pending) store.values[kPending] = *c.pending;
    make(5);
    run(center->start());
    EXPECT_EQ(downloadEntries(), c.left) << c.name;
    // The pending record is used up by start() in every case.
    EXPECT_FALSE(store.values.contains(kPending)) << c.name;
  }
}

// A link named like a package points at a directory outside; removing it must not delete what the
// link points to.
TEST_F(UpdateCenterTest, WipingTakesALinkAwayWithoutFollowingIt) {
  QTemporaryDir outside;
  const QString precious = outside.filePath(QStringLiteral("keep.txt"));
  QFile file(precious);
  file.open(QIODevice::WriteOnly);
  file.write("keep");
  file.close();
  QDir().mkpath(downloads());
  // The name matches the package pattern, and pending equals the running build, so the wipe picks
  // this entry.
  ASSERT_TRUE(QFile::link(outside.path(), downloads() + QStringLiteral("/macos-1.0-1.zip")));
  store.values[kPending] = 5;
  make(5);
  run(center->start());
  EXPECT_TRUE(downloadEntries().isEmpty());
  EXPECT_TRUE(QFile::exists(precious));
}

TEST_F(UpdateCenterTest, AnInstallThatDidNotCompleteIsReportedOnTheNextAdoptionWithoutAPrompt) {
  // A record of an install of 7 while build 5 runs, with no install under way, means that install
  // failed.
  store.values[kPending] = 7;
  // Gives the fake downloader a package for build 7's first platform in the download directory, so
  // the offer becomes ready without a new download.
  downloader.onDisk = FakeDownloader::packageOf(offering(7).manifest->platforms.first(), downloads(), QStringLiteral(".zip"));
  checker.answer = [] { return offering(7); };
  startAndCheck(5);
  EXPECT_EQ(state().phase(), UpdatePhase::ready);
  EXPECT_EQ(state().error(), UpdateTexts::systemRejected());
  // The failure is shown as an error, but no prompt is raised for it.
  EXPECT_EQ(state().prompt(), std::nullopt);
  EXPECT_TRUE(log.messages(LogLevel::warn).contains(QStringLiteral("previous install of build 7 did not complete")));
}

// A copy of the old version started while the handed-off install still runs (a link, the Dock) is
// no proof that it failed: the record and the reconnect marker stay for the version it ends with.
TEST_F(UpdateCenterTest, AnInstallStillUnderWayIsNotTakenForAFailedOne) {
  store.values[kPending] = 7;
  store.values[kReconnect] = QStringLiteral("{\"at\": %1, \"from\": 5, \"to\": 7}").arg(nowMs());
  touch(QStringLiteral("macos-1.7-7.zip"));
  downloader.onDisk = FakeDownloader::packageOf(offering(7).manifest->platforms.first(), downloads(), QStringLiteral(".zip"));
  checker.answer = [] { return offering(7); };
  // The installer reports an install still running, so the pending record, the reconnect marker
  // and the package are all left for it.
  installer.underWay = true;
  startAndCheck(5);
  EXPECT_EQ(store.getInt(kPending), 7);
  EXPECT_TRUE(store.values.contains(kReconnect));
  EXPECT_EQ(reconnects, 0);
  EXPECT_TRUE(downloadEntries().contains(QStringLiteral("macos-1.7-7.zip")));
  EXPECT_EQ(state().error(), std::nullopt);
  EXPECT_TRUE(log.messages(LogLevel::warn).isEmpty()) << log.messages(LogLevel::warn).join(u'|').toStdString();
  EXPECT_TRUE(log.messages(LogLevel::info).contains(QStringLiteral("install of build 7 still under way")));

  // Ended by the next start, or unknown: the record is judged as before.
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the installer cannot tell" : "ended");
    log.lines.clear();
    store.values[kPending] = 7;
    // underWay is set to true in the throwing case as well, which shows that a throw is not read
    // as under way.
    installer.underWay = throws;
    installer.underWayThrows = throws;
    startAndCheck(5);
    EXPECT_FALSE(store.values.contains(kPending));
    EXPECT_EQ(state().error(), UpdateTexts::systemRejected());
    EXPECT_TRUE(log.messages(LogLevel::warn).contains(QStringLiteral("previous install of build 7 did not complete")));
  }
}

// A copy started while an install runs (a Dock click during the swap) starts no second install
// and touches neither the stage nor the package: it shows the install under way, and once the swap
// has ended it tells in the same run what became of it.
TEST_F(UpdateCenterTest, ACopyStartedDuringAnInstallWaitsForItAndTellsItsEnd) {
  struct Case {
    const char* name;
    std::optional<qint64> installed;  // the build at the copy's path once the swap ended
    bool completed;
  };
  // installedBuildValue is what the installer reports at the copy's path after the swap: 7 means
  // the new version arrived, 5 means a rollback, and nullopt means the bundle could not be read.
  const std::vector<Case> cases{{"the new version is in place", 7, true},
                                {"rolled back", 5, false},
                                {"the bundle cannot be read", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.lines.clear();
    reconnects = 0;
    installer.installs.clear();
    store.values[kPending] = 7;
    store.values[kReconnect] = QStringLiteral("{\"at\": %1, \"from\": 5, \"to\": 7}").arg(nowMs());
    touch(QStringLiteral("macos-1.7-7.zip"));
    downloader.onDisk =
        FakeDownloader::packageOf(offering(7).manifest->platforms.first(), downloads(), QStringLiteral(".zip"));
    checker.answer = [] { return offering(7); };
    installer.underWay = true;
    installer.installedBuildValue = c.installed;
    startAndCheck(5);

    EXPECT_EQ(state().phase(), UpdatePhase::installing);
    EXPECT_EQ(state().handedOff(), HandedOffInstall::underWay);
    EXPECT_FALSE(state().prompt().has_value()) << "nothing to ask while it runs";
    // Neither starting an update nor a manual check starts a second install while one runs.
    run(center->startUpdate());
    run(center->checkNow(true));
    EXPECT_TRUE(state().prompt().has_value()) << "asked for, the sheet shows the install under way";
    // Clears the prompt, so that the prompt seen later comes from the centre noticing the end.
    center->promptShown();
    // The install is still reported under way, so waiting changes nothing.
    fake.advance(30s);
    EXPECT_TRUE(installer.installs.isEmpty());
    EXPECT_EQ(state().handedOff(), HandedOffInstall::underWay);
    EXPECT_EQ(store.getInt(kPending), 7);
    EXPECT_TRUE(downloadEntries().contains(QStringLiteral("macos-1.7-7.zip")));

    installer.underWay = false;
    // After kUnderWayLook the centre asks again, sees the install ended and asks for the installed
    // build.
    fake.advance(UpdateCenter::kUnderWayLook);
    EXPECT_TRUE(state().prompt().has_value()) << "told without being asked";
    if (c.completed) {
      EXPECT_EQ(state().handedOff(), HandedOffInstall::installed);
      EXPECT_FALSE(state().offer().has_value());
      EXPECT_EQ(state().error(), std::nullopt);
      EXPECT_TRUE(log.messages(LogLevel::info).contains(
          QStringLiteral("install of build 7 completed; this copy runs build 5 until reopened")));
      // The marker and the record are the new version's.
      EXPECT_TRUE(store.values.contains(kReconnect));
      const int fetches = checker.calls;
      center->promptShown();
      // Seven hours is beyond the six-hour repeat, yet no check runs once the newer build is known
      // installed.
      fake.advance(7h);
      EXPECT_EQ(checker.calls, fetches) << "no offer of what is installed already";
      run(center->checkNow(true));
      EXPECT_EQ(checker.calls, fetches);
      EXPECT_TRUE(state().prompt().has_value());
      EXPECT_EQ(state().handedOff(), HandedOffInstall::installed);
    } else {
      EXPECT_EQ(state().handedOff(), HandedOffInstall::none);
      EXPECT_EQ(state().phase(), UpdatePhase::ready);
      EXPECT_EQ(state().error(), UpdateTexts::systemRejected());
      EXPECT_FALSE(store.values.contains(kPending));
      EXPECT_FALSE(store.values.contains(kReconnect));
      // When the install failed, the stale reconnect marker is honoured once and then removed.
      EXPECT_EQ(reconnects, 1);
      EXPECT_TRUE(log.messages(LogLevel::warn).contains(QStringLiteral("previous install of build 7 did not complete")));
      // The package kept: the user may try again, now that nothing else installs.
      run(center->startUpdate());
      EXPECT_EQ(installer.installs.size(), 1);
    }
  }
}

// The check at the moment of the install: an earlier install still under way (its record lost, or
// begun after this copy started) refuses the second one before any marker is written; the
// installer's own refusal leaves the markers to the install that runs.
TEST_F(UpdateCenterTest, AnInstallIsRefusedWhileAnotherIsUnderWay) {
  // Without the installer refusing, the centre's own question finds an install under way and
  // install() is never called. With it refusing, the centre sees nothing running and the installer
  // rejects with kInstallUnderWay.
  for (const bool installerRefuses : {false, true}) {
    SCOPED_TRACE(installerRefuses ? "the installer refuses" : "the centre sees it first");
    store.values.clear();
    installer.installs.clear();
    installer.underWay = false;
    downloader.onDisk =
        FakeDownloader::packageOf(offering(7).manifest->platforms.first(), downloads(), QStringLiteral(".zip"));
    checker.answer = [] { return offering(7); };
    startAndCheck(5);
    ASSERT_EQ(state().phase(), UpdatePhase::ready);
    // When the installer refuses, the centre's own question must see nothing under way, so that
    // install() is reached.
    installer.underWay = !installerRefuses;
    installer.outcome = [](const VerifiedPackage&) {
      return InstallOutcome(InstallFailed{kInstallUnderWay, QStringLiteral("busy")});
    };
    run(center->startUpdate());
    EXPECT_EQ(installer.installs.size(), installerRefuses ? 1 : 0);
    EXPECT_EQ(state().phase(), UpdatePhase::installing);
    EXPECT_EQ(state().handedOff(), HandedOffInstall::underWay);
    EXPECT_EQ(state().error(), std::nullopt);
    // The pending record is written only once install() is called, and the installer's refusal
    // does not remove it.
    EXPECT_EQ(store.values.contains(kPending), installerRefuses);
    EXPECT_TRUE(log.messages(LogLevel::info).contains(QStringLiteral("install of build 7 still under way")));
    EXPECT_TRUE(log.messages(LogLevel::warn).isEmpty()) << log.messages(LogLevel::warn).join(u'|').toStdString();
    // Restored because the fixture is shared by both passes.
    installer.outcome = [](const VerifiedPackage&) { return InstallOutcome(InstallHandedOff{}); };
  }
}

// The new version's first start after its install tells the install that it started; a start
// without an install behind it, or one whose install failed, says nothing. What an interrupted
// install left is cleared at the start and again before an install.
TEST_F(UpdateCenterTest, TheNewVersionConfirmsItsStartAndLeftoversAreClearedFirst) {
  // The lines the fake returns when clearing leftovers; the centre logs each one with "interrupted
  // install: " in front.
  installer.clearLines = {QStringLiteral("removed /Applications/.Movaro.app.movaro-old-12")};
  store.values[kPending] = 7;
  // The pending build equals the running build, so this start is the new version's first start.
  make(7);
  run(center->start());
  EXPECT_EQ(installer.confirmed, QList<qint64>{7});
  EXPECT_EQ(installer.clears, 1);
  EXPECT_TRUE(log.messages(LogLevel::info).contains(
      QStringLiteral("interrupted install: removed /Applications/.Movaro.app.movaro-old-12")));

  installer.confirmed.clear();
  // Neither a missing record nor a record for another build (9 while 7 runs) leads to a
  // confirmation.
  for (const std::optional<qint64> pending : {std::optional<qint64>(), std::optional<qint64>(9)}) {
    if (pending) store.values[kPending] = *pending;
    make(7);
    run(center->start());
    EXPECT_TRUE(installer.confirmed.isEmpty());
  }

  installer.clears = 0;
  downloader.onDisk =
      FakeDownloader::packageOf(offering(8).manifest->platforms.first(), downloads(), QStringLiteral(".zip"));
  checker.answer = [] { return offering(8); };
  startAndCheck(7);
  run(center->startUpdate());
  // Two clears: one at start() and one right before the install.
  EXPECT_EQ(installer.clears, 2);
  EXPECT_EQ(installer.installs.size(), 1);
}

TEST_F(UpdateCenterTest, AManualCheckJoinsARunningOneAndEndsManual) {
  make();
  run(center->start());
  // The held completer keeps the automatic check open until the test completes it.
  checker.held = std::make_shared<Completer<ManifestFetch>>();
  auto held = checker.held;
  fake.advance(8s);
  EXPECT_TRUE(state().checking());
  bool joinedDone = false;
  // detach runs the manual check without waiting for it; the check suspends because it joins the
  // open check.
  detach([](UpdateCenter& c, bool& done) -> QCoro::Task<> {
    co_await c.checkNow(true);
    done = true;
  }(*center, joinedDone));
  EXPECT_TRUE(state().checking());
  EXPECT_FALSE(joinedDone);
  EXPECT_EQ(checker.calls, 1);  // joined, not a second fetch
  // Completing the one fetch ends both the automatic check and the joined manual one.
  held->complete(update_test::nothingNewer());
  EXPECT_TRUE(joinedDone);
  EXPECT_FALSE(state().checking());
  EXPECT_EQ(state().manualResult(), ManualCheckResult::upToDate);  // the automatic check became manual
}

TEST_F(UpdateCenterTest, ManualChecksWithoutTargetOrWithAnOfferMakeNoRequest) {
  // With no update target the centre is unsupported: a manual check fails at once, and no periodic
  // check is scheduled.
  installer.targetThrows = true;
  make();
  run(center->start());
  EXPECT_FALSE(center->supported());
  run(center->checkNow(true));
  EXPECT_EQ(state().manualResult(), ManualCheckResult::failed);
  EXPECT_EQ(checker.calls, 0);
  fake.advance(7h);
  EXPECT_EQ(checker.calls, 0);
  EXPECT_EQ(log.messages(LogLevel::warn), QStringList{QStringLiteral("target failed: runtime_error")});

  installer.targetThrows = false;
  checker.answer = [] { return offering(7); };
  // A new centre with a target; its automatic check finds build 7 and downloads it.
  startAndCheck();
  center->promptShown();
  EXPECT_EQ(state().prompt(), std::nullopt);
  // An offer already exists, so the manual check only raises the prompt again; the single call
  // counted is the automatic one.
  run(center->checkNow(true));
  EXPECT_EQ(state().prompt(), UpdatePrompt::ready);
  EXPECT_EQ(checker.calls, 1);
}

TEST_F(UpdateCenterTest, IgnoringAndForcedOffers) {
  // offering(7, 6) also sets 6 as the minimum build.
  checker.answer = [] { return offering(7, 6); };  // running build 5 is below the minimum: forced
  startAndCheck();
  EXPECT_TRUE(state().offer()->forced);
  EXPECT_EQ(state().prompt(), UpdatePrompt::ready);
  // A forced offer cannot be ignored: nothing is stored and the prompt stays.
  run(center->ignore());
  EXPECT_FALSE(store.values.contains(kIgnored));
  EXPECT_EQ(state().prompt(), UpdatePrompt::ready);
  center->promptShown();
  EXPECT_EQ(state().prompt(), std::nullopt);
  run(center->checkNow());
  EXPECT_EQ(state().prompt(), UpdatePrompt::ready);  // forced: prompted after every check

  // A build the user ignored is neither prompted nor downloaded automatically; a newer one is.
  store.values.clear();
  // A fresh downloader so the download list below counts only this part.
  downloader = FakeDownloader();
  store.values[kIgnored] = qint64{7};
  checker.answer = [] { return offering(7); };
  startAndCheck();
  EXPECT_EQ(state().phase(), UpdatePhase::available);
  EXPECT_EQ(state().prompt(), std::nullopt);
  EXPECT_TRUE(downloader.downloads.isEmpty());
  checker.answer = [] { return offering(8); };
  // Build 8 is not the ignored build, so it is downloaded and prompted.
  run(center->checkNow());
  EXPECT_EQ(downloader.downloads, QList<qint64>{8});
  EXPECT_EQ(state().prompt(), UpdatePrompt::ready);
}

TEST_F(UpdateCenterTest, IgnoringDuringABackgroundDownloadCancelsIt) {
  // hold keeps the download open, so ignore() arrives in the middle of it.
  downloader.mode = FakeDownloader::Mode::hold;
  checker.answer = [] { return offering(7); };
  startAndCheck();
  EXPECT_EQ(state().phase(), UpdatePhase::downloading);
  run(center->ignore());
  EXPECT_EQ(store.getInt(kIgnored), 7);
  EXPECT_EQ(state().phase(), UpdatePhase::available);
  EXPECT_EQ(state().error(), std::nullopt);
  // The cancellation is logged as a warning but not shown as an error.
  EXPECT_TRUE(log.messages(LogLevel::warn).contains(QStringLiteral("download cancelled: ")));
}

// The skipped build is kept with the user's settings; while they are not saved, it stays skipped
// for the rest of the run.
TEST_F(UpdateCenterTest, ASkippedBuildGoesWithTheSettingsAndHoldsWhileNotSaved) {
  QStringList kept;
  // Records the setting and never writes to the store, so the skip exists only in the centre's
  // memory.
  keepSetting = [&kept](QString key, qint64 value) -> QCoro::Task<> {
    kept << key + u'=' + QString::number(value);  // and refused: nothing reaches the store
    co_return;
  };
  downloader.mode = FakeDownloader::Mode::hold;
  checker.answer = [] { return offering(7); };
  startAndCheck();
  run(center->ignore());
  EXPECT_EQ(kept, QStringList{kIgnored + QStringLiteral("=7")});
  EXPECT_FALSE(store.values.contains(kIgnored));
  EXPECT_EQ(state().phase(), UpdatePhase::available);
  run(center->checkNow());
  EXPECT_EQ(downloader.downloads, QList<qint64>{7}) << "downloaded again after it was skipped";
  // The skip holds in memory: build 7 raises no prompt after the new check.
  EXPECT_EQ(state().prompt(), std::nullopt);
}

TEST_F(UpdateCenterTest, PostponingAnEngagedDownloadLetsItFinishWithoutPromptOrInstall) {
  // The held download lets postpone() arrive while the user is engaged.
  downloader.mode = FakeDownloader::Mode::hold;
  checker.answer = [] { return offering(7); };
  startAndCheck();
  run(center->startUpdate());
  EXPECT_TRUE(state().engaged());
  center->postpone();
  EXPECT_FALSE(state().engaged());
  // Completing the gate ends the download with success.
  downloader.gate->complete(true);
  EXPECT_EQ(state().phase(), UpdatePhase::ready);
  EXPECT_EQ(state().prompt(), std::nullopt);
  EXPECT_TRUE(installer.installs.isEmpty());
}

TEST_F(UpdateCenterTest, InstallOutcomesDecideWhatStays) {
  struct Case {
    const char* name;
    std::function<InstallOutcome(const VerifiedPackage&)> outcome;
    UpdatePhase phase;
    QString error;
    bool packageKept;
  };
  // notNewer drops the package and returns to available. A launch failure, a throw or a cancel
  // keeps the package and stays ready, each with its own text.
  const std::vector<Case> cases = {
      {"not newer", [](const VerifiedPackage&) { return InstallOutcome(InstallFailed{QStringLiteral("notNewer"), {}}); },
       UpdatePhase::available, UpdateTexts::forInstallFailure(QStringLiteral("notNewer")), false},
      {"launch failed",
       [](const VerifiedPackage&) { return InstallOutcome(InstallFailed{QStringLiteral("launchFailed"), {}}); },
       UpdatePhase::ready, QStringLiteral("没能启动安装程序，请稍后再试"), true},
      {"thrown", [](const VerifiedPackage&) -> InstallOutcome { throw std::runtime_error("boom"); }, UpdatePhase::ready,
       QStringLiteral("系统没能完成安装，请稍后再试"), true},
      {"cancelled", [](const VerifiedPackage&) { return InstallOutcome(InstallCancelled{}); }, UpdatePhase::ready,
       QStringLiteral("已取消更新"), true},
  };
  for (const Case& c : cases) {
    store.values.clear();
    downloader = FakeDownloader();
    installer.installs.clear();
    // Connected, so the install path proceeds past the connection query.
    connected = true;
    QDir(downloads()).removeRecursively();
    checker.answer = [] { return offering(7); };
    startAndCheck();
    // Gives the download directory an entry for build 7, so whether it is wiped shows in
    // downloadEntries().
    touch(QStringLiteral("macos-1.7-7.zip"));
    installer.outcome = c.outcome;
    run(center->startUpdate());
    EXPECT_EQ(installer.installs.size(), 1) << c.name;
    EXPECT_EQ(state().phase(), c.phase) << c.name;
    EXPECT_EQ(state().error(), c.error) << c.name;
    EXPECT_FALSE(store.values.contains(kPending)) << c.name;
    EXPECT_FALSE(store.values.contains(kReconnect)) << c.name;
    EXPECT_EQ(downloadEntries().isEmpty(), !c.packageKept) << c.name;
    // The next try either installs the kept package or downloads it again.
    const int downloadsBefore = static_cast<int>(downloader.downloads.size());
    installer.outcome = [](const VerifiedPackage&) { return InstallOutcome(InstallHandedOff{}); };
    // The next try either uses the kept file or has to download again.
    downloader.onDisk.reset();
    run(center->startUpdate());
    EXPECT_EQ(state().phase(), UpdatePhase::installing) << c.name;
    EXPECT_EQ(downloader.downloads.size() - downloadsBefore, c.packageKept ? 0 : 1) << c.name;
  }
}

// With an install under way, a check that finds nothing newer keeps the offer and the package.
TEST_F(UpdateCenterTest, ACheckWithoutOfferWhileInstallingLeavesEverythingAlone) {
  checker.answer = [] { return offering(7); };
  startAndCheck();
  run(center->startUpdate());
  ASSERT_EQ(state().phase(), UpdatePhase::installing);
  touch(QStringLiteral("macos-1.7-7.zip"));
  checker.answer = [] { return update_test::nothingNewer(); };
  run(center->checkNow());
  EXPECT_EQ(state().phase(), UpdatePhase::installing);
  EXPECT_TRUE(state().offer().has_value());
  EXPECT_EQ(downloadEntries(), QStringList{QStringLiteral("macos-1.7-7.zip")});
}

TEST_F(UpdateCenterTest, AWithdrawnOfferTellsTheWaitingUser) {
  // The engaged download is held when the offer disappears.
  downloader.mode = FakeDownloader::Mode::hold;
  checker.answer = [] { return offering(7); };
  startAndCheck();
  run(center->startUpdate());
  checker.answer = [] { return update_test::nothingNewer(); };
  run(center->checkNow());
  EXPECT_EQ(state().phase(), UpdatePhase::idle);
  EXPECT_EQ(state().error(), QStringLiteral("这个版本已经撤下，请稍后再检查更新"));
  EXPECT_TRUE(log.messages(LogLevel::info).contains(QStringLiteral("offer withdrawn")));
}

TEST_F(UpdateCenterTest, EngagedDownloadFailuresShowTheirTextAndBackgroundOnesDoNot) {
  struct Case {
    UpdateDownloadFailure failure;
    QString text;
  };
  // Each failure kind maps to its own text, which is shown only once the user has engaged.
  const std::vector<Case> cases = {
      {UpdateDownloadFailure::corrupt, QStringLiteral("下载的文件不完整，请重试")},
      {UpdateDownloadFailure::diskFull, QStringLiteral("存储空间不足，没能下载新版本")},
      {UpdateDownloadFailure::network, QStringLiteral("下载没有完成，请检查网络后重试")},
  };
  for (const Case& c : cases) {
    store.values.clear();
    downloader = FakeDownloader();
    downloader.mode = FakeDownloader::Mode::fail;
    downloader.failure = c.failure;
    checker.answer = [] { return offering(7); };
    startAndCheck();
    // A background failure leaves the offer available and shows no error.
    EXPECT_EQ(state().phase(), UpdatePhase::available) << toName(c.failure).toStdString();
    EXPECT_EQ(state().error(), std::nullopt);
    run(center->startUpdate());
    EXPECT_EQ(state().phase(), UpdatePhase::available);
    EXPECT_FALSE(state().engaged());
    EXPECT_EQ(state().error(), c.text);
  }
}

TEST_F(UpdateCenterTest, MeteredNetworksWaitForConsent) {
  meteredAware = true;
  // cellular together with meteredAware marks the network as metered.
  network.kind = NetworkKind::cellular;
  checker.answer = [] { return offering(7); };
  startAndCheck();
  // The offer is announced but not downloaded.
  EXPECT_EQ(state().prompt(), UpdatePrompt::available);
  EXPECT_TRUE(downloader.downloads.isEmpty());
  run(center->startUpdate());
  EXPECT_TRUE(state().needsMeteredConsent());
  // After consent the download runs and the install follows in the same call.
  run(center->confirmMeteredDownload());
  EXPECT_EQ(downloader.downloads, QList<qint64>{7});
  EXPECT_EQ(state().phase(), UpdatePhase::installing);
}

TEST_F(UpdateCenterTest, PermissionGrantedWhileAwayResumesTheInstall) {
  // The installer needs the user's approval first, so startUpdate stops at ready without
  // installing.
  installer.permissionValue = InstallPermission::needsUserApproval;
  checker.answer = [] { return offering(7); };
  startAndCheck();
  run(center->startUpdate());
  EXPECT_EQ(state().phase(), UpdatePhase::ready);
  EXPECT_TRUE(state().needsPermission());
  EXPECT_TRUE(installer.installs.isEmpty());

  // The user leaves to grant it; the next run adopts the same build and finds it granted.
  store.values[kAwaiting] = qint64{7};
  // The second startAndCheck stands for a new run that finds approval granted and the marker for
  // the same build.
  installer.permissionValue = InstallPermission::granted;
  startAndCheck();
  EXPECT_FALSE(store.values.contains(kAwaiting));
  EXPECT_EQ(installer.installs.size(), 1);
  EXPECT_EQ(state().phase(), UpdatePhase::installing);
  EXPECT_TRUE(log.messages(LogLevel::info)
                  .contains(QStringLiteral("install permission granted while away; resuming install")));
}

// Work the centre starts without waiting must never leave it stuck when it fails unexpectedly.
TEST_F(UpdateCenterTest, PlainFailuresOfDownloaderAndInstallerLeaveTheCentreUsable) {
  // A plain exception from the downloader, not a reported failure.
  downloader.mode = FakeDownloader::Mode::throwPlain;
  checker.answer = [] { return offering(7); };
  startAndCheck();
  EXPECT_EQ(state().phase(), UpdatePhase::available);
  EXPECT_EQ(state().error(), std::nullopt);  // a background download shows nothing
  EXPECT_TRUE(log.messages(LogLevel::warn).contains(QStringLiteral("download failed: runtime_error")));

  run(center->startUpdate());
  EXPECT_EQ(state().phase(), UpdatePhase::available);
  EXPECT_EQ(state().error(), QStringLiteral("下载没有完成，请检查网络后重试"));

  downloader.mode = FakeDownloader::Mode::succeed;
  // A throw from install() leaves the package ready to try again.
  installer.outcome = [](const VerifiedPackage&) -> InstallOutcome { throw std::runtime_error("installer broke"); };
  run(center->startUpdate());
  EXPECT_EQ(state().phase(), UpdatePhase::ready);
  EXPECT_EQ(state().error(), QStringLiteral("系统没能完成安装，请稍后再试"));

  connectedThrows = true;  // fails after the install has begun
  // The connection query throws after the install was handed off, and the centre still ends in
  // ready with an error.
  run(center->startUpdate());
  EXPECT_EQ(state().phase(), UpdatePhase::ready);
  EXPECT_EQ(state().error(), QStringLiteral("系统没能完成安装，请稍后再试"));

  connectedThrows = false;
  installer.outcome = [](const VerifiedPackage&) { return InstallOutcome(InstallHandedOff{}); };
  run(center->startUpdate());
  EXPECT_EQ(state().phase(), UpdatePhase::installing);
  // A normal hand-off writes the pending record for build 7.
  EXPECT_EQ(store.getInt(kPending), 7);
}

TEST_F(UpdateCenterTest, AFailingAdoptionEndsTheCheck) {
  make();
  run(center->start());
  // The awaiting marker holds build 3, not the offered 7, and the hook makes writing that key
  // throw.
  store.values[kAwaiting] = qint64{3};
  store.beforeWrite = [](const QString& key) {
    if (key == kAwaiting) throw std::runtime_error("store broke");
  };
  checker.answer = [] { return offering(7); };
  run(center->checkNow(true));
  // The exception ends the check: checking is cleared and the manual result is failed, not left
  // hanging.
  EXPECT_FALSE(state().checking());
  EXPECT_EQ(state().manualResult(), ManualCheckResult::failed);
  EXPECT_TRUE(log.messages(LogLevel::warn).contains(QStringLiteral("check failed: runtime_error")));
  store.beforeWrite = nullptr;
  // With the hook removed, the next manual check finds the offer already adopted and clears the
  // earlier failure.
  run(center->checkNow(true));
  EXPECT_EQ(state().prompt(), UpdatePrompt::available);  // the offer was adopted before the failure
  EXPECT_EQ(state().manualResult(), std::nullopt);
}

TEST(UpdateCenterNames, PackageNamesCarryTheirBuild) {
  struct Case {
    const char* name;
    std::optional<qint64> build;
  };
  // The build is the number after the last dash, before the extension. .part is allowed after it
  // and .tmp is not. A capitalised platform or a missing build gives nullopt. A windows name
  // parses as well, because packageBuildOf is static and does not depend on the fixture's target.
  const std::vector<Case> cases = {
      {"macos-1.2.3-45.zip", 45},
      {"macos-1.2.3-45.zip.part", 45},
      {"Macos-1.2.3-45.zip", std::nullopt},
      {"macos-1.2.3.zip", std::nullopt},
      {"windows-2.0_beta-7.exe", 7},
      {"macos-1.2.3-45.zip.tmp", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpdateCenter::packageBuildOf(QString::fromLatin1(c.name)), c.build) << c.name;
  }
}

}  // namespace
}  // namespace movaro
