// The update centre with the real downloader over a scripted transport, across restarts.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "core/async/fake_scheduler.h"
#include "core/update/update_center.h"
#include "core/update/update_downloader.h"
#include "scripted_download_transport.h"
#include "storage/recording_log.h"
#include "support/run_until_done.h"
#include "update_center_fakes.h"
#include "update_test_support.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;

// Runs the update centre with the real downloader over a scripted transport, sharing one store,
// log, scheduler, checker and installer across runs. Several launches can then act as restarts of
// the application.
class UpdateCenterFlowTest : public testing::Test {
 protected:
  // The target stores zip packages under the update subdirectory. The checker offers build 7 with
  // the real size and hash of content, so the real downloader's verification passes.
  UpdateCenterFlowTest() {
    installer.targetValue = UpdateTarget{UpdateInstallKind::macosApp, {QStringLiteral("macos")}, downloads(),
                                         QStringLiteral(".zip"), QString()};
    checker.answer = [this] { return update_test::offering(7, 0, content.size(), update_test::sha256Hex(content)); };
  }

  QString downloads() const { return dir.filePath(QStringLiteral("update")); }

  // A centre as one run of the application builds it: its own transport and downloader over the
  // shared store and directory.
  struct Run {
    update_test::ScriptedTransport transport;
    std::unique_ptr<DefaultUpdateDownloader> downloader;
    std::unique_ptr<UpdateCenter> center;
  };

  // Each call builds a fresh transport, downloader and centre as a new run would, then runs
  // start() on the fake scheduler with up to one hour of fake time.
  std::unique_ptr<Run> launch(qint64 build) {
    auto run = std::make_unique<Run>();
    run->transport.answer = [this](const update_test::ScriptedTransport::Call&) {
      // Serves content in 16384-byte chunks: 200000 bytes give 12 full chunks and one of 3392.
      return update_test::chunked(200, content, 16384);
    };
    run->downloader = std::make_unique<DefaultUpdateDownloader>(run->transport, fake, QStringLiteral("Movaro/1"), log);
    run->center = std::make_unique<UpdateCenter>(UpdateCenter::Inputs{
        checker, *run->downloader, installer, store, log, fake, build, [this] { return connected; },
        [this]() -> QCoro::Task<> {
          ++reconnects;
          co_return;
        },
        []() -> QCoro::Task<NetworkSnapshot> { co_return NetworkSnapshot{}; }, false, true});
    // The build passed in is the one the centre treats as running now.
    test_support::runUntilDone(run->center->start(), fake, 1h);
    return run;
  }

  // 200000 patterned bytes; the hash in the offer is computed from them, so a package only
  // verifies with this exact content.
  QByteArray content = update_test::patternBytes(200000, 11);  // verified on the event loop
  QTemporaryDir dir;
  FakeScheduler fake;
  update_test::MemoryKeyValueStore store;
  testing_fakes::RecordingLog log;
  update_test::FakeChecker checker;
  update_test::FakeInstaller installer;
  bool connected = true;
  int reconnects = 0;
};

TEST_F(UpdateCenterFlowTest, DownloadsOnceFindsThePackageAfterARestartAndCleansUpAfterTheUpgrade) {
  {
    auto first = launch(5);
    // Eight fake seconds let the centre fetch the offer and download it; one transport call shows
    // it was fetched in one request.
    fake.advance(8s);
    const UpdateState& state = first->center->state();
    EXPECT_EQ(state.phase(), UpdatePhase::ready);
    EXPECT_EQ(state.prompt(), UpdatePrompt::ready);
    EXPECT_EQ(state.received(), content.size());
    EXPECT_EQ(first->transport.calls.size(), 1);
    EXPECT_EQ(QDir(downloads()).entryList(QDir::Files), QStringList{QStringLiteral("macos-1.7-7.zip")});
  }
  {
    // The next run adopts the offer again and finds the verified package without a request.
    auto second = launch(5);
    fake.advance(8s);
    EXPECT_EQ(second->center->state().phase(), UpdatePhase::ready);
    EXPECT_TRUE(second->transport.calls.isEmpty());
    // Starting the update hands the found package to the installer. It also stores the pending
    // build and a reconnect entry for the next run to read.
    test_support::runUntilDone(second->center->startUpdate(), fake, 1h);
    EXPECT_EQ(second->center->state().phase(), UpdatePhase::installing);
    ASSERT_EQ(installer.installs.size(), 1);
    EXPECT_EQ(installer.installs.first().path, downloads() + QStringLiteral("/macos-1.7-7.zip"));
    EXPECT_EQ(store.getInt(QStringLiteral("movaro.update.pendingBuild")), 7);
    EXPECT_TRUE(store.getString(QStringLiteral("movaro.update.reconnect")).has_value());
  }
  // The application quit for the swap; the new build starts a few seconds later.
  fake.advance(5s);
  checker.answer = [] { return update_test::nothingNewer(); };
  // Launched as build 7, the centre runs the reconnect callback once, clears the download
  // directory and both stored keys, and logs the upgrade.
  auto upgraded = launch(7);
  EXPECT_EQ(reconnects, 1);
  EXPECT_TRUE(QDir(downloads()).entryList(QDir::Files).isEmpty());
  EXPECT_FALSE(store.values.contains(QStringLiteral("movaro.update.pendingBuild")));
  EXPECT_FALSE(store.values.contains(QStringLiteral("movaro.update.reconnect")));
  EXPECT_TRUE(log.messages(LogLevel::info).contains(QStringLiteral("upgraded to 7; clearing download cache")));
}

}  // namespace
}  // namespace movaro
