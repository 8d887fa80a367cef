/*
 * Tests MacUpdateInstaller against the sandbox that MacUpdateSandbox sets up (root, stage, target,
 * apps, the staged script and its log), with a FakeScheduler whose time moves only when a test
 * advances it. The zip probe is fed archives built byte by byte, so each case controls exactly
 * what the central directory and end record claim. Install tests swap the script runner and the
 * detached starter for lambdas to force exit codes or to fail on an unwanted swap. The remaining
 * tests start real script runs under MACSIM_ROOT and check what is left on disk and in the log
 * afterwards.
 */
#include <signal.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <functional>

#include "core/async/fake_scheduler.h"
#include "mac_update_fixture.h"
#include "platform/macos/macos_update_installer.h"
#include "platform/system_paths.h"
#include "support/run_until_done.h"

namespace movaro {
// gtest finds this printer by argument-dependent lookup in ZipProbe's namespace, so a failed
// EXPECT_EQ on probes prints {app or none, "detail", undecided} rather than raw bytes.
void PrintTo(const ZipProbe& p, std::ostream* os) {
  *os << "{" << (p.appName ? p.appName->toStdString() : "none") << ", \"" << p.detail.toStdString() << "\", "
      << p.undecided << "}";
}
}  // namespace movaro

namespace movaro::testing {
namespace {

using test_support::runUntilDone;

// Little-endian, low byte first, as zip fields are stored: 0x1234 gives the bytes 0x34 0x12.
QByteArray le16(quint16 v) {
  QByteArray b;
  b.append(char(v & 0xff));
  b.append(char(v >> 8));
  return b;
}
// Low half first, so 0x06054b50 becomes the bytes 50 4b 05 06.
QByteArray le32(quint32 v) { return le16(quint16(v & 0xffff)) + le16(quint16(v >> 16)); }

// A central directory header of 46 bytes plus the name: signature, 24 zero bytes up to the name
// length, then zero extra and comment lengths, then 12 zero bytes ending with a local header
// offset of 0.
QByteArray centralEntry(const QByteArray& name) {
  QByteArray e = le32(0x02014b50);
  e += QByteArray(24, '\0');
  e += le16(quint16(name.size())) + le16(0) + le16(0);
  e += QByteArray(12, '\0');
  return e + name;
}

// A 22-byte end of central directory record; the 6 zero bytes cover the two disk numbers and the
// entries-on-this-disk count, and the comment length is 0.
QByteArray endRecord(quint16 entries, quint32 size, quint32 offset) {
  return le32(0x06054b50) + QByteArray(6, '\0') + le16(entries) + le32(size) + le32(offset) + le16(0);
}

// A file of local data followed by a central directory of `names` and the end record.
QByteArray archive(const QList<QByteArray>& names) {
  // 64 filler bytes stand in front of the directory, so the record's directory offset is always
  // 64.
  QByteArray data(64, 'd');
  QByteArray dir;
  for (const auto& n : names) dir += centralEntry(n);
  // For the single name "Movaro.app/Contents/Info.plist" (30 bytes) the directory is 76 bytes, the
  // record says 1 entry, size 76, offset 64, and the file is 64 + 76 + 22 = 162 bytes.
  return data + dir + endRecord(quint16(names.size()), quint32(dir.size()), quint32(data.size()));
}

class MacUpdateInstallerTest : public MacUpdateSandbox {
 public:
  // Every call writes the same path and truncates it, so each case overwrites the previous case's
  // archive.
  QString writeZip(const QByteArray& bytes) {
    const auto path = root + QStringLiteral("/probe.zip");
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    return path;
  }

  // Paths are relocated into the sandbox root and the simulated tool folder, and the script text
  // is built from those same paths, so installs in these tests run the sandbox's script.
  MacUpdateInstaller::Settings settings() const {
    const auto paths = SystemPaths::relocated(root, QStringLiteral(MACSIM_DIR));
    return {exe, root + QStringLiteral("/home"), 0, macSwapScriptText(paths), QStringLiteral("C.UTF-8")};
  }

  // Shared by every installer the tests build; time limits fire only when the test calls advance.
  FakeScheduler fake;
};

TEST_F(MacUpdateInstallerTest, ProbeZipReadsTheDirectoryOnly) {
  struct Case {
    const char* name;
    QByteArray bytes;
    std::optional<QString> app;
    QString detail;
    bool undecided;
  };
  // The directory entry that the cases below nest other .app names under.
  const QByteArray plist = "Movaro.app/Contents/Info.plist";
  // Chopping the 22-byte end record and appending one that claims a 5000-byte directory at offset
  // 64 points the directory past the 162-byte file.
  auto pastEnd = archive({plist});
  pastEnd.chop(22);
  pastEnd += endRecord(1, 5000, 64);
  // A name counts as a bundle only when the .app is at the top of the archive: one inside a folder
  // gives "no .app", and a .app nested inside the top bundle is ignored.
  const std::vector<Case> cases = {
      {"one bundle", archive({"Movaro.app/", plist, "Movaro.app/Contents/MacOS/Movaro"}), QStringLiteral("Movaro.app"),
       QString(), false},
      {"21 bytes", QByteArray(21, 'x'), std::nullopt, QStringLiteral("不是 zip（太短）"), false},
      {"no end record", QByteArray(200, 'x'), std::nullopt, QStringLiteral("不是 zip（没有目录记录）"), false},
      {"two bundles", archive({plist, "Other.app/Contents/Info.plist"}), std::nullopt,
       QStringLiteral("zip 里不止一个 .app：Movaro.app、Other.app"), false},
      {"bundle inside a folder", archive({"dir/Movaro.app/Contents/Info.plist"}), std::nullopt,
       QStringLiteral("zip 里没有 .app"), false},
      {"nested bundle does not count", archive({plist, "Movaro.app/Contents/Helpers/X.app/Contents/Info.plist"}),
       QStringLiteral("Movaro.app"), QString(), false},
      {"directory past the end", pastEnd, std::nullopt, QStringLiteral("zip 目录越界（文件不完整）"), false},
      {"zip64 entry count", QByteArray(30, 'x') + endRecord(0xffff, 0, 0), std::nullopt,
       QStringLiteral("zip64，交给 ditto 判断"), true},
  };
  // The whole probe is compared, so app name, detail text and the undecided flag must all match at
  // once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MacUpdateInstaller::probeZip(writeZip(c.bytes)), (ZipProbe{c.app, c.detail, c.undecided}));
  }
  // An unreadable path gives a detail that starts with a fixed prefix; the rest carries the read
  // error and is not checked.
  EXPECT_TRUE(MacUpdateInstaller::probeZip(root + QStringLiteral("/missing.zip")).detail.startsWith(QStringLiteral("读不了安装包：")));
}

TEST_F(MacUpdateInstallerTest, TargetNamesWhyItCannotUpdate) {
  struct Case {
    QString executable;
    std::optional<QString> home;
    UpdateInstallKind kind;
    QString description;
  };
  const auto home = QStringLiteral("/Users/u");
  // Each refusal names its reason: no .app in the executable path, no HOME, a bundle under
  // /Volumes, or a path with AppTranslocation in it.
  const std::vector<Case> cases = {
      {QStringLiteral("/Applications/Movaro.app/Contents/MacOS/Movaro"), home, UpdateInstallKind::macosApp,
       QStringLiteral("macOS 整包换：/Applications/Movaro.app")},
      {QStringLiteral("/usr/local/bin/movaro"), home, UpdateInstallKind::unsupported,
       QStringLiteral("macOS 不能自我更新：认不出自己的 .app（可执行文件 /usr/local/bin/movaro）")},
      {QStringLiteral("/Applications/Movaro.app/Contents/MacOS/Movaro"), QString(), UpdateInstallKind::unsupported,
       QStringLiteral("macOS 不能自我更新：没有 HOME")},
      {QStringLiteral("/Volumes/Movaro/Movaro.app/Contents/MacOS/Movaro"), home, UpdateInstallKind::unsupported,
       QStringLiteral("macOS 不能自我更新：从磁盘映像 / 外接卷里直接打开（/Volumes/Movaro/Movaro.app），先拖进「应用程序」")},
      {QStringLiteral("/private/var/folders/x/AppTranslocation/A1/d/Movaro.app/Contents/MacOS/Movaro"), home,
       UpdateInstallKind::unsupported,
       QStringLiteral("macOS 不能自我更新：系统把 App 放在随机只读路径上运行（App Translocation：没拖进「应用程序」就打开了）")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable.toStdString());
    // The shell lambda answers the quit request; target() does not depend on it, so it just
    // agrees.
    MacUpdateInstaller installer(fake, [] () -> QCoro::Task<bool> { co_return true; },
                                 {c.executable, c.home, 1, QString()});
    const auto t = runUntilDone(installer.target());
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.description, c.description);
    // supported() must agree with the kind, and only a supported target gets a download directory
    // and a file suffix.
    EXPECT_EQ(t.supported(), c.kind == UpdateInstallKind::macosApp);
    if (t.supported()) {
      // The download directory sits under HOME's Library/Caches, so it changes with the home
      // passed in.
      EXPECT_EQ(t.downloadDirectory, home + QStringLiteral("/Library/Caches/com.movaro.mobileclient.mac/update"));
      EXPECT_EQ(t.fileSuffix, QStringLiteral(".zip"));
    }
  }
}

TEST_F(MacUpdateInstallerTest, VerifyExitCodesMapToFailuresAndDropTheStage) {
  // Exit codes 10 to 14 each map to their own failure code; any other code, 2 and -1 included,
  // maps to launchFailed.
  const std::vector<std::pair<int, QString>> cases = {
      {10, QStringLiteral("invalidPackage")}, {11, QStringLiteral("packageMismatch")},
      {12, QStringLiteral("signatureMismatch")}, {13, QStringLiteral("notNewer")},
      {14, QStringLiteral("unsupported")}, {2, QStringLiteral("launchFailed")}, {-1, QStringLiteral("launchFailed")}};
  // A real zip of build 3, so the segment and build checks pass and the script runner's answer
  // decides the outcome.
  const auto zip = zipBundle(makeBundle(root + QStringLiteral("/build"), 3));
  for (const auto& [code, name] : cases) {
    SCOPED_TRACE(code);
    MacUpdateInstaller installer(fake, [] () -> QCoro::Task<bool> { co_return true; }, settings());
    // The fake runner returns the code with three output lines; the expected detail shows the
    // lines joined by " | ".
    installer.setRunScript([code = code](QString, QStringList, Scheduler::Duration) -> QCoro::Task<ScriptRun> {
      co_return ScriptRun{code, QStringLiteral("a\nb\n✗ reason\n")};
    });
    // Throwing here fails the test if install starts a swap after a verify that did not pass.
    installer.setStartDetached([](QString, QStringList) -> qint64 { throw std::logic_error("no swap after a failed verify"); });
    const auto outcome = runUntilDone(installer.install({zip, QStringLiteral("macos"), QStringLiteral("0.2.3"), 3, 0}));
    EXPECT_EQ(outcome, InstallOutcome(InstallFailed{name, QStringLiteral("swap.sh verify 退出码 %1：a | b | ✗ reason").arg(code)}));
    // After a failed verify the staged script is removed again.
    EXPECT_FALSE(exists(stage + QStringLiteral("/swap.sh")));
  }
  MacUpdateInstaller installer(fake, [] () -> QCoro::Task<bool> { co_return true; }, settings());
  // A segment named other than macos is refused as invalidPackage before any script runs, so no
  // runner is replaced here.
  EXPECT_EQ(runUntilDone(installer.install({zip, QStringLiteral("windows"), QStringLiteral("0.2.3"), 3, 0})),
            InstallOutcome(InstallFailed{QStringLiteral("invalidPackage"), QStringLiteral("段名 windows 不是 macos")}));
}

// Staging removes only the script's own entries: a bundle a failed rollback left is the only copy.
TEST_F(MacUpdateInstallerTest, StagingKeepsABundleLeftInTheStageAndRefusesALink) {
  const auto zip = zipBundle(makeBundle(root + QStringLiteral("/build"), 3));
  // "/old-77.app" is 11 characters, so chopped(11) leaves the stage itself; the bundle made there
  // is then renamed to old-77.app, standing for what a failed rollback left.
  makeBundle(stage + QStringLiteral("/old-77.app").chopped(11), 2);
  QDir().rename(stage + QStringLiteral("/Movaro.app"), stage + QStringLiteral("/old-77.app"));
  // backup-path is one of the script's own stage entries, so staging must remove it while keeping
  // the bundle.
  writeText(stage + QStringLiteral("/backup-path"), QStringLiteral("x"));
  QStringList seen;
  MacUpdateInstaller installer(fake, [] () -> QCoro::Task<bool> { co_return true; }, settings());
  // Exit 13 (notNewer) stops the install after verify, leaving the stage as staging made it for
  // the checks below.
  installer.setRunScript([&](QString, QStringList args, Scheduler::Duration) -> QCoro::Task<ScriptRun> {
    seen = args;
    co_return ScriptRun{13, QString()};
  });
  runUntilDone(installer.install({zip, QStringLiteral("macos"), QStringLiteral("0.2.3"), 3, 0}));
  EXPECT_TRUE(exists(stage + QStringLiteral("/old-77.app/Contents/Info.plist")));
  EXPECT_FALSE(exists(stage + QStringLiteral("/backup-path")));
  ASSERT_FALSE(seen.isEmpty());
  // Arguments 1 to 3 must be the verify mode with this zip.
  EXPECT_EQ(seen.mid(1, 3), (QStringList{QStringLiteral("verify"), QStringLiteral("--zip"), zip}));

  // With the stage replaced by a symbolic link, staging refuses to write the script and reports
  // launchFailed.
  QDir(stage).removeRecursively();
  ASSERT_TRUE(QFile::link(root, stage));
  const auto outcome = runUntilDone(installer.install({zip, QStringLiteral("macos"), QStringLiteral("0.2.3"), 3, 0}));
  ASSERT_TRUE(std::holds_alternative<InstallFailed>(outcome));
  EXPECT_EQ(std::get<InstallFailed>(outcome).code, QStringLiteral("launchFailed"));
  EXPECT_TRUE(std::get<InstallFailed>(outcome).detail.startsWith(QStringLiteral("写不了换包脚本：暂存目录是链接")));
}

// The verify run's whole process group goes at the limit, on the injected scheduler's time.
TEST_F(MacUpdateInstallerTest, HungVerifyIsKilledWithItsGroupAtTheLimit) {
  const auto zip = zipBundle(makeBundle(root + QStringLiteral("/build"), 3));
  // MACSIM_FAULT_codesign=hang makes the simulated codesign hang, so verify never finishes on its
  // own.
  qputenv("MACSIM_ROOT", macsimRoot.toUtf8());
  qputenv("MACSIM_FAULT_codesign", "hang");
  MacUpdateInstaller installer(fake, [] () -> QCoro::Task<bool> { co_return true; }, settings());
  std::optional<InstallOutcome> outcome;
  // The coroutine is started but not awaited; outcome stays empty until install returns.
  auto task = [&]() -> QCoro::Task<> { outcome = co_await installer.install({zip, QStringLiteral("macos"), QStringLiteral("0.2.3"), 3, 0}); };
  auto running = task();
  // A hung codesign is found by its cmdline starting with "codesign" followed by NUL, and by an
  // environment that holds this sandbox's MACSIM_ROOT, so runs from other sandboxes do not count.
  const auto codesignHangs = [&] {
    for (const auto& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
      // The script runs "codesign" by name; this sandbox's runs carry its MACSIM_ROOT.
      QFile cmd(QStringLiteral("/proc/") + entry + QStringLiteral("/cmdline"));
      QFile env(QStringLiteral("/proc/") + entry + QStringLiteral("/environ"));
      if (!cmd.open(QIODevice::ReadOnly) || !cmd.readAll().startsWith(QByteArray("codesign\0", 9))) continue;
      if (env.open(QIODevice::ReadOnly) && env.readAll().contains("MACSIM_ROOT=" + macsimRoot.toUtf8() + '\0') &&
          alive(entry.toLongLong()))
        return true;
    }
    return false;
  };
  // Waits up to 600 × 20 ms = 12 s of real time for verify to reach codesign; the events processed
  // meanwhile let the install's coroutine move on.
  for (int i = 0; i < 600 && !codesignHangs(); ++i) {
    QCoreApplication::processEvents();
    QThread::msleep(20);
  }
  ASSERT_TRUE(codesignHangs());
  // At 179 s of fake time the limit has not been reached, so the install must still be pending.
  fake.advance(std::chrono::seconds(179));
  QCoreApplication::processEvents();
  EXPECT_FALSE(outcome.has_value());
  // The 180th second reaches the limit; the kill and the outcome then follow in real time, polled
  // below.
  fake.advance(std::chrono::seconds(1));
  for (int i = 0; i < 600 && !outcome; ++i) {
    QCoreApplication::processEvents();
    QThread::msleep(20);
  }
  // Cleared before the assertions, because a failed ASSERT returns at once and would leave the
  // fault set for later tests.
  qunsetenv("MACSIM_FAULT_codesign");
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(std::holds_alternative<InstallFailed>(*outcome));
  EXPECT_EQ(std::get<InstallFailed>(*outcome).code, QStringLiteral("launchFailed"));
  EXPECT_TRUE(std::get<InstallFailed>(*outcome).detail.contains(QStringLiteral("180 秒没跑完，已杀掉"))) << std::get<InstallFailed>(*outcome).detail.toStdString();
  // The whole process group is killed, so codesign, a child of the script, must be gone too.
  EXPECT_FALSE(codesignHangs());
}

TEST_F(MacUpdateInstallerTest, RefusedQuitStopsTheSwapAndAcceptedQuitHandsOff) {
  qputenv("MACSIM_ROOT", macsimRoot.toUtf8());
  // Set only while the bundle is built, so the new version built here writes its word to
  // stage/started once started.
  speaksTo = stage + QStringLiteral("/started");  // the new version gives its word once started
  const auto zip = zipBundle(makeBundle(root + QStringLiteral("/build"), 3));
  speaksTo.clear();
  const auto old = openApp(target);
  auto s = settings();
  // The swap is told to wait for this opened old version rather than for the test process.
  s.ownPid = old;
  qint64 swapPid = 0;
  // Wraps the real detached start to keep the swap's pid, so the test can wait for its exit code.
  auto start = [&](QString program, QStringList args) {
    swapPid = MacUpdateInstaller::defaultStartDetached(std::move(program), std::move(args));
    return swapPid;
  };
  {
    // The shell answers after a round trip; by then the script has begun (its first log line).
    MacUpdateInstaller installer(fake, [&]() -> QCoro::Task<bool> {
      // Answers only after the swap log shows it has begun, so the refusal reaches a script that
      // is already running.
      for (int i = 0; i < 600 && !readText(logPath).contains(QStringLiteral("==== 换包开始")); ++i) QThread::msleep(20);
      co_return false;
    }, s);
    installer.setStartDetached(start);
    const auto outcome = runUntilDone(installer.install({zip, QStringLiteral("macos"), QStringLiteral("0.2.3"), 3, 0}));
    EXPECT_EQ(outcome, InstallOutcome(InstallFailed{QStringLiteral("launchFailed"), QStringLiteral("quitApp 没排上，已叫停换包脚本")}));
    // The refusal stops the swap with exit 20, the same code as a termination before the swap
    // begins, and the old version stays up.
    EXPECT_EQ(waitFor(swapPid), 20);
    EXPECT_TRUE(readText(resultPath).startsWith(QStringLiteral("20 ")));
    EXPECT_TRUE(alive(old));
  }
  {
    bool asked = false;
    MacUpdateInstaller installer(fake, [&]() -> QCoro::Task<bool> {
      asked = true;
      co_return true;
    }, s);
    installer.setStartDetached(start);
    const auto outcome = runUntilDone(installer.install({zip, QStringLiteral("macos"), QStringLiteral("0.2.3"), 3, 0}));
    EXPECT_EQ(outcome, InstallOutcome(InstallHandedOff{}));
    EXPECT_TRUE(asked);
    ::kill(pid_t(old), SIGTERM);  // the application ends as the quit request asked
    EXPECT_EQ(waitFor(swapPid), 0) << readText(logPath).toStdString();
    const auto build = tool(QStringLiteral("PlistBuddy"), {QStringLiteral("-c"), QStringLiteral("Print :CFBundleVersion"),
                                                          target + QStringLiteral("/Contents/Info.plist")});
    // Build 3 in the target's Info.plist shows the new bundle took the old one's place.
    EXPECT_EQ(build.output.trimmed(), QStringLiteral("3"));
  }
}

// A copy of the old version started during an update asks whether the install is still under way:
// it is while the staged script runs as the swap, and no longer once that process is gone.
TEST_F(MacUpdateInstallerTest, AnInstallIsUnderWayWhileItsSwapRuns) {
  qputenv("MACSIM_ROOT", macsimRoot.toUtf8());
  MacUpdateInstaller installer(fake, [] () -> QCoro::Task<bool> { co_return true; }, settings());
  const auto underWay = [&] { return runUntilDone(installer.installUnderWay()); };
  // The fixture stages the script; staged but not running is not an install under way.
  ASSERT_TRUE(exists(scriptPath));
  EXPECT_FALSE(underWay()) << "staged, not running";

  QProcess stray;  // names the script and the mode among its arguments only
  // Its own process group lets the kill at the end reach both bash and its sleep.
  stray.setChildProcessModifier([] { ::setpgid(0, 0); });
  // bash -c takes "x" as $0, so the script path and "swap" appear only as plain arguments of a
  // process that is not running the script.
  stray.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QStringLiteral("sleep 600; :"), QStringLiteral("x"),
                                            scriptPath, QStringLiteral("swap")});
  ASSERT_TRUE(stray.waitForStarted());
  EXPECT_FALSE(underWay()) << "a process naming the script";

  // The swap as `install` starts it, waiting for the old version to end.
  const auto old = openApp(target);
  ASSERT_GT(old, 0);
  // The swap started as install starts it, waiting on the opened old version's pid.
  const auto swap = startScript(QStringList{QStringLiteral("swap"), QStringLiteral("--pid"), QString::number(old),
                                            QStringLiteral("--admin-prompt"), MacUpdateInstaller::adminPrompt()} +
                                commonArgs());
  for (int i = 0; i < 600 && !readText(logPath).contains(QStringLiteral("==== 换包开始")); ++i) QThread::msleep(20);
  EXPECT_TRUE(underWay()) << readText(logPath).toStdString();
  // With the script moved off the stage, the running swap no longer counts as an install under
  // way.
  ASSERT_TRUE(QFile::rename(scriptPath, scriptPath + QStringLiteral(".aside")));
  EXPECT_FALSE(underWay()) << "its script gone from the stage, as before it reopens the old version";
  ASSERT_TRUE(QFile::rename(scriptPath + QStringLiteral(".aside"), scriptPath));
  EXPECT_TRUE(underWay());
  ::kill(pid_t(swap), SIGKILL);
  waitFor(swap);
  // Once the swap is killed and reaped it no longer counts, even though its script is still
  // staged.
  EXPECT_FALSE(underWay()) << "a swap that died with its script still staged";
  ::kill(-pid_t(stray.processId()), SIGKILL);
  stray.waitForFinished();
}

// A second install while a swap runs (a copy of the old version started during it) is refused
// before anything is staged: the stage may hold the running swap's only backup of the old bundle.
// What the swap has beside the target is left alone as well, until it has ended.
TEST_F(MacUpdateInstallerTest, AnInstallWhileASwapRunsIsRefusedAndItsFilesAreLeftAlone) {
  qputenv("MACSIM_ROOT", macsimRoot.toUtf8());
  const auto zip = zipBundle(makeBundle(root + QStringLiteral("/build"), 3));
  const auto old = openApp(target);
  ASSERT_GT(old, 0);
  const auto swap = startScript(QStringList{QStringLiteral("swap"), QStringLiteral("--pid"), QString::number(old),
                                            QStringLiteral("--admin-prompt"), MacUpdateInstaller::adminPrompt()} +
                                commonArgs());
  for (int i = 0; i < 600 && !readText(logPath).contains(QStringLiteral("==== 换包开始")); ++i) QThread::msleep(20);
  // Built in a subfolder and then renamed, so stage/old.app stands for the running swap's backup
  // of the old bundle.
  makeBundle(stage + QStringLiteral("/backup"), 2);
  ASSERT_TRUE(QDir().rename(stage + QStringLiteral("/backup/Movaro.app"), stage + QStringLiteral("/old.app")));
  // A hidden bundle beside the target named after the live swap's pid, as the swap names its own.
  const auto beside = apps + QStringLiteral("/.Movaro.app.movaro-new-%1").arg(swap);
  ASSERT_TRUE(QDir().mkpath(beside + QStringLiteral("/Contents")));

  MacUpdateInstaller installer(fake, [] () -> QCoro::Task<bool> { co_return true; }, settings());
  int verifies = 0;
  // Counts verify runs while still running the real script, so the check below shows the refusal
  // came before any verify.
  installer.setRunScript([&](QString program, QStringList args, Scheduler::Duration limit) -> QCoro::Task<ScriptRun> {
    if (args.contains(QStringLiteral("verify"))) ++verifies;
    co_return co_await MacUpdateInstaller::defaultRunScript(fake, std::move(program), std::move(args), limit);
  });
  installer.setStartDetached([](QString, QStringList) -> qint64 { throw std::logic_error("no second swap"); });
  const auto outcome = runUntilDone(installer.install({zip, QStringLiteral("macos"), QStringLiteral("0.2.3"), 3, 0}));
  ASSERT_TRUE(std::holds_alternative<InstallFailed>(outcome));
  EXPECT_EQ(std::get<InstallFailed>(outcome).code, kInstallUnderWay);
  EXPECT_EQ(verifies, 0);
  // While the swap lives, clearing leaves everything and reports nothing.
  EXPECT_TRUE(runUntilDone(installer.clearInterrupted()).isEmpty());
  for (const auto* entry : {"swap.sh", "old.app/Contents/Info.plist"})
    EXPECT_TRUE(exists(stage + u'/' + QString::fromLatin1(entry))) << entry;
  EXPECT_TRUE(exists(beside));

  ::kill(pid_t(swap), SIGKILL);
  waitFor(swap);
  // After the swap dies, its hidden bundle and staged script are cleared but the bundle in the
  // stage is not.
  const auto cleared = runUntilDone(installer.clearInterrupted());
  EXPECT_FALSE(exists(beside)) << cleared.join(u'\n').toStdString();
  EXPECT_FALSE(exists(scriptPath));
  EXPECT_TRUE(exists(stage + QStringLiteral("/old.app/Contents/Info.plist"))) << "a bundle in the stage is kept";
}

// What a swap killed halfway leaves is cleared at the next start or install: the hidden bundles
// beside the target and the script's entries in the stage. A missing target comes back from them,
// the old version first; the only bundle is never removed, nor a leftover of a swap still alive.
TEST_F(MacUpdateInstallerTest, LeftoversOfAnInterruptedSwapAreRestoredOrRemoved) {
  // A child that exits at once and is reaped gives a pid with no live process, to name leftovers
  // of a dead swap.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // Hidden leftovers are named .Movaro.app.movaro-<kind>-<pid>.
  const auto hidden = [&](const char* kind, qint64 pid) {
    return apps + QStringLiteral("/.Movaro.app.movaro-%1-%2").arg(QLatin1String(kind)).arg(pid);
  };
  // Built in a scratch folder and renamed into place, so each bundle appears at its path in one
  // step.
  const auto putBundle = [&](const QString& at, int build) {
    makeBundle(root + QStringLiteral("/make"), build);
    ASSERT_TRUE(QDir().rename(root + QStringLiteral("/make/Movaro.app"), at));
  };
  const auto installed = [&]() -> QString {
    return tool(QStringLiteral("PlistBuddy"),
                {QStringLiteral("-c"), QStringLiteral("Print :CFBundleVersion"), target + QStringLiteral("/Contents/Info.plist")})
        .output.trimmed();
  };
  struct Case {
    const char* name;
    bool targetMissing;
    std::vector<std::pair<const char*, int>> beside;  // kind and build of each hidden bundle
    const char* afterwards;                            // the build at the target
  };
  // With the target present the old leftover goes; with it missing the old bundle is restored
  // before the new one, and a lone new bundle is restored when it is the only copy.
  const std::vector<Case> cases{
      {"killed after the move", false, {{"old", 2}}, "3"},
      {"killed between the renames", true, {{"old", 2}, {"new", 3}}, "2"},
      {"only the new bundle left", true, {{"new", 3}}, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(apps).removeRecursively();
    QDir(stage).removeRecursively();
    QDir().mkpath(apps);
    if (!c.targetMissing) putBundle(target, 3);
    for (const auto& [kind, build] : c.beside) putBundle(hidden(kind, dead), build);
    writeText(scriptPath, QStringLiteral("#!/bin/bash\n"));
    // A word and an empty new/ folder stand for the other entries a killed swap leaves in the
    // stage.
    writeText(stage + QStringLiteral("/started"), QStringLiteral("3 1\n"));
    QDir().mkpath(stage + QStringLiteral("/new/Movaro.app"));
    MacUpdateInstaller installer(fake, [] () -> QCoro::Task<bool> { co_return true; }, settings());
    const auto done = runUntilDone(installer.clearInterrupted());
    EXPECT_EQ(installed(), QString::fromLatin1(c.afterwards)) << done.join(u'\n').toStdString();
    for (const auto& [kind, build] : c.beside) EXPECT_FALSE(exists(hidden(kind, dead))) << kind;
    for (const auto* entry : {"swap.sh", "started", "new"})
      EXPECT_FALSE(exists(stage + u'/' + QString::fromLatin1(entry))) << entry;
    EXPECT_FALSE(exists(stage)) << "emptied, the stage goes";
    // Exactly one "restored " line is expected when the target was missing, and none otherwise.
    EXPECT_EQ(done.filter(QStringLiteral("restored ")).size(), c.targetMissing ? 1 : 0) << done.join(u'\n').toStdString();
  }

  // A leftover named after a live process is a swap at work; without any bundle nothing goes.
  QDir(apps).removeRecursively();
  QDir().mkpath(apps);
  putBundle(target, 3);
  // Named after the test's own live pid, this leftover counts as a swap at work and stays.
  putBundle(hidden("old", ::getpid()), 2);
  MacUpdateInstaller installer(fake, [] () -> QCoro::Task<bool> { co_return true; }, settings());
  runUntilDone(installer.clearInterrupted());
  EXPECT_TRUE(exists(hidden("old", ::getpid())));
  QDir(apps).removeRecursively();
  // An unknown kind with no bundle inside is not removed either.
  QDir().mkpath(apps + QStringLiteral("/.Movaro.app.movaro-bad-%1/Contents").arg(dead));
  const auto kept = runUntilDone(installer.clearInterrupted());
  EXPECT_TRUE(exists(apps + QStringLiteral("/.Movaro.app.movaro-bad-%1").arg(dead))) << kept.join(u'\n').toStdString();
}

// The new version's word: "<build> <pid>" in the stage, and " quit" added only on a normal quit;
// no stage, no word and no folder made for it. The installed build is read from the bundle at this
// copy's path.
TEST_F(MacUpdateInstallerTest, TheNewVersionLeavesItsWordAndTheInstalledBuildIsRead) {
  auto s = settings();
  // The pid that the word must carry, checked against the "3 4321" line below.
  s.ownPid = 4321;
  s.plistBuddy = QStringLiteral(MACSIM_DIR) + QStringLiteral("/PlistBuddy");
  MacUpdateInstaller installer(fake, [] () -> QCoro::Task<bool> { co_return true; }, s);
  std::function<void()> onQuit;
  // The installer hands over the work to run at a normal quit; the test keeps it and calls it
  // itself.
  installer.setOnNormalQuit([&](std::function<void()> then) { onQuit = std::move(then); });
  const auto word = stage + QStringLiteral("/started");
  runUntilDone(installer.confirmStarted(3));
  EXPECT_EQ(readText(word), QStringLiteral("3 4321\n"));
  ASSERT_TRUE(onQuit);
  onQuit();
  // The normal quit appends " quit" to the word it wrote.
  EXPECT_EQ(readText(word), QStringLiteral("3 4321 quit\n"));

  // Another word by then (a later install's): the quit leaves it as it is.
  runUntilDone(installer.confirmStarted(3));
  // A different word written after this one is left unchanged by the quit.
  writeText(word, QStringLiteral("4 99\n"));
  onQuit();
  EXPECT_EQ(readText(word), QStringLiteral("4 99\n"));

  QDir(stage).removeRecursively();
  onQuit = nullptr;
  // With no stage, confirmStarted writes no word, creates no folder and registers no quit work.
  runUntilDone(installer.confirmStarted(3));
  EXPECT_FALSE(exists(stage));
  EXPECT_FALSE(onQuit);

  qputenv("MACSIM_ROOT", macsimRoot.toUtf8());
  // The build is read with the simulated PlistBuddy from the bundle at the target, so removing it
  // gives no build and rebuilding it gives 3.
  EXPECT_EQ(runUntilDone(installer.installedBuild()), std::optional<qint64>(2));
  QDir(target).removeRecursively();
  EXPECT_EQ(runUntilDone(installer.installedBuild()), std::nullopt);
  makeBundle(apps, 3);
  EXPECT_EQ(runUntilDone(installer.installedBuild()), std::optional<qint64>(3));
}

TEST_F(MacUpdateInstallerTest, ScriptTextDiffersOnlyInTheToolLinesInDevelopmentBuilds) {
  const auto release = macSwapScriptText(SystemPaths::real(QStringLiteral("/Users/u")));
  EXPECT_TRUE(release.contains(QStringLiteral("\nexport PATH=/usr/bin:/bin:/usr/sbin:/sbin\n")));
  EXPECT_TRUE(release.contains(QStringLiteral("\nPLISTBUDDY=/usr/libexec/PlistBuddy\n")));
  EXPECT_TRUE(release.contains(QStringLiteral("\nUTF8_LOCALE=en_US.UTF-8\n")));
  // Paths with spaces show that the development lines are quoted; release paths have none, so they
  // stay unquoted.
  const auto dev = macSwapScriptText(SystemPaths::relocated(QStringLiteral("/tmp/m r"), QStringLiteral("/opt/sim tools")));
  EXPECT_TRUE(dev.contains(QStringLiteral("\nexport PATH='/opt/sim tools:/usr/bin:/bin:/usr/sbin:/sbin'\n")));
  EXPECT_TRUE(dev.contains(QStringLiteral("\nPLISTBUDDY='/opt/sim tools/PlistBuddy'\n")));
  EXPECT_TRUE(dev.contains(QStringLiteral("\nUTF8_LOCALE=C.UTF-8\n")));
  auto d = dev.split(u'\n');
  auto r = release.split(u'\n');
  // Both texts must have the same number of lines for the line-by-line comparison to be
  // meaningful.
  ASSERT_EQ(d.size(), r.size());
  int differing = 0;
  for (int i = 0; i < d.size(); ++i) differing += d[i] != r[i];
  // Only the PATH, PLISTBUDDY and UTF8_LOCALE lines may differ.
  EXPECT_EQ(differing, 3);
}

}  // namespace
}  // namespace movaro::testing

#include "app_version.h"

namespace movaro::testing {
namespace {

// The running build the update centre compares with and the build the swap script reads from the
// installed bundle are one number.
TEST_F(MacUpdateInstallerTest, BundleInfoPlistAndAppConstantCarryOneBuild) {
  // Reads one key from the bundle's Info.plist with the PlistBuddy tool.
  const auto read = [&](const char* key) {
    return tool(QStringLiteral("PlistBuddy"), {QStringLiteral("-c"), QStringLiteral("Print :") + QLatin1String(key),
                                               QStringLiteral(MOVARO_BUNDLE_INFO_PLIST)})
        .output.trimmed();
  };
  // The plist's build, version and identifier must equal the compiled constants that the update
  // code compares with.
  EXPECT_EQ(read("CFBundleVersion"), QString::number(kAppBuild));
  EXPECT_EQ(read("CFBundleShortVersionString"), QString::fromLatin1(kAppVersion));
  EXPECT_EQ(read("CFBundleIdentifier"), MacUpdateInstaller::kBundleId);
}

}  // namespace
}  // namespace movaro::testing
