#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <functional>

#include "mac_update_fixture.h"
#include "platform/macos/macos_update_installer.h"
#include "test_run.h"

namespace movaro::testing {
namespace {

// Starts `program` under the process id `pid`, which must be free (clone3 with a chosen id, as root);
// the id it got, or -1.
pid_t startWithPid(pid_t pid, const QByteArray& program) {
#ifdef SYS_clone3
  struct {  // the kernel's clone_args up to set_tid_size
    std::uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid, setTidSize;
  } args{};
  args.exitSignal = SIGCHLD;
  args.setTid = reinterpret_cast<std::uintptr_t>(&pid);
  args.setTidSize = 1;
  const long child = ::syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) {
    char* const argv[] = {const_cast<char*>(program.constData()), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  return child > 0 ? pid_t(child) : -1;
#else
  (void)pid;
  (void)program;
  return -1;
#endif
}

// Whether this machine lets the test choose a process id.
bool canChoosePids() {
  const pid_t first = ::fork();
  if (first == 0) ::_exit(0);
  ::waitpid(first, nullptr, 0);
  const pid_t again = startWithPid(first, "/bin/true");
  if (again > 0) ::waitpid(again, nullptr, 0);
  return again == first;
}

class SwapScriptSwap : public MacUpdateSandbox {
 protected:
  QString newDir() { return root + QStringLiteral("/build"); }

  // A package whose version, once started, gives its word as the application does after an
  // upgrade, or (`speaks` false) says nothing, as a build that never gets that far.
  QString package(int build, const QString& behaviour = QStringLiteral("stay"),
                  const QString& identity = QStringLiteral("Dev"), bool speaks = true) {
    if (speaks) speaksTo = stage + QStringLiteral("/started");
    const auto bundle = makeBundle(newDir(), build, behaviour, identity);
    speaksTo.clear();
    return zipBundle(bundle);
  }

  QStringList swapArgs(qint64 pid, const QString& zip) const {
    return QStringList{QStringLiteral("swap"), QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--zip"),
                       zip, QStringLiteral("--admin-prompt"), MacUpdateInstaller::adminPrompt()} +
           commonArgs();
  }

  // Polls until `done` holds; the guard only keeps a broken run from hanging the suite.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1200; ++i) {
      if (done()) return true;
      QThread::msleep(50);
    }
    return done();
  }

  bool logHas(const QString& text) const { return readText(logPath).contains(text); }

  QString installedBuild() const {
    return tool(QStringLiteral("PlistBuddy"),
                {QStringLiteral("-c"), QStringLiteral("Print :CFBundleVersion"), target + QStringLiteral("/Contents/Info.plist")})
        .output.trimmed();
  }

  QStringList hiddenBeside() const {
    return QDir(apps).entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot).filter(QStringLiteral(".movaro-"));
  }

  // Runs a swap of `zip` against the opened old version, ending the old one once the swap waits.
  int swapAfterQuit(const QString& zip) {
    const auto old = openApp(target);
    const auto pid = startScript(swapArgs(old, zip));
    EXPECT_TRUE(eventually([&] { return logHas(QStringLiteral("✓ 新包校验通过")) || !alive(pid); }));
    ::kill(pid_t(old), SIGTERM);
    return waitFor(pid);
  }

  // A program of the swap script's run that comes before the system's: the script's PATH line gets
  // a folder of the test's own in front.
  QString stubTool(const QString& name, const QString& body) {
    const auto dir = root + QStringLiteral("/stubs");
    const auto path = dir + u'/' + name;
    writeText(path, QStringLiteral("#!/bin/sh\n") + body);
    ::chmod(QFile::encodeName(path).constData(), 0755);
    auto text = readText(scriptPath);
    const auto line = QStringLiteral("\nexport PATH='");
    EXPECT_EQ(text.count(line), 1);
    text.replace(line, line + dir + u':');
    writeText(scriptPath, text);
    return dir;
  }

  void giveOldBundleAForeignFile() {
    ASSERT_EQ(::lchown(QFile::encodeName(target + QStringLiteral("/Contents/Resources/behaviour")).constData(), 1, 1), 0);
  }
};

TEST_F(SwapScriptSwap, AsUserPutsTheNewVersionInPlaceAndRunsIt) {
  const auto rc = swapAfterQuit(package(3));
  EXPECT_EQ(rc, 0) << readText(logPath).toStdString();
  EXPECT_EQ(installedBuild(), QStringLiteral("3"));
  EXPECT_FALSE(hasQuarantine(target));
  EXPECT_FALSE(runningExec(exe).empty());
  EXPECT_TRUE(hiddenBeside().isEmpty()) << hiddenBeside().join(u',').toStdString();
  for (const auto* entry : {"new", "certs", "backup-path", "swap.sh"})
    EXPECT_FALSE(exists(stage + u'/' + QString::fromLatin1(entry))) << entry;
  EXPECT_TRUE(readText(resultPath).startsWith(QStringLiteral("0 ")));
  EXPECT_TRUE(logHas(QStringLiteral("==== 换包完成")));
  EXPECT_TRUE(QFile::symLinkTarget(target + QStringLiteral("/Contents/MacOS/movaro-link")).endsWith(QStringLiteral("/Movaro")));
}

TEST_F(SwapScriptSwap, NewVersionThatQuitsSoonIsRolledBack) {
  const auto rc = swapAfterQuit(package(3, QStringLiteral("exit-after-1s")));
  EXPECT_EQ(rc, 23) << readText(logPath).toStdString();
  EXPECT_EQ(installedBuild(), QStringLiteral("2"));
  EXPECT_TRUE(logHas(QStringLiteral("✗ 新版打开后 3 秒内就退出了")));
  EXPECT_TRUE(logHas(QStringLiteral("已重新打开旧版")));
  EXPECT_TRUE(eventually([&] { return !runningExec(exe).empty(); }));
  EXPECT_TRUE(hiddenBeside().isEmpty());
  EXPECT_TRUE(readText(resultPath).startsWith(QStringLiteral("23 ")));
}

// The old version that a rollback reopens finds the install ended: the staged script is gone by then.
TEST_F(SwapScriptSwap, TheOldVersionReopenedByARollbackFindsTheStageClean) {
  const auto dir = root + QStringLiteral("/stubs");
  stubTool(QStringLiteral("open"), QStringLiteral("if [ -e '%1' ]; then echo staged; else echo clean; fi >>'%2/opens'\n"
                                                  "exec '%3/open' \"$@\"\n")
                                       .arg(scriptPath, dir, QStringLiteral(MACSIM_DIR)));
  EXPECT_EQ(swapAfterQuit(package(3, QStringLiteral("exit-after-1s"))), 23) << readText(logPath).toStdString();
  EXPECT_EQ(readText(dir + QStringLiteral("/opens")).toStdString(), "staged\nclean\n");
}

TEST_F(SwapScriptSwap, TerminationDuringTheWaitChangesNothing) {
  const auto zip = package(3);
  const auto old = openApp(target);
  const auto pid = startScript(swapArgs(old, zip));
  ASSERT_TRUE(eventually([&] { return logHas(QStringLiteral("✓ 新包校验通过")); }));
  ::kill(pid_t(pid), SIGTERM);
  EXPECT_EQ(waitFor(pid), 20);
  EXPECT_TRUE(logHas(QStringLiteral("换包前被叫停,什么都没动")));
  EXPECT_EQ(installedBuild(), QStringLiteral("2"));
  EXPECT_TRUE(alive(old));
  EXPECT_FALSE(exists(stage + QStringLiteral("/new")));
  EXPECT_TRUE(readText(resultPath).startsWith(QStringLiteral("20 ")));
}

TEST_F(SwapScriptSwap, ASignalBeforeTheSwapHasBegunStillLeavesTheResult) {
  // The script's first outside program waits until the test has sent its signal.
  const auto dir =
      stubTool(QStringLiteral("cat"), QStringLiteral("d='%1'\n: >\"$d/started\"\n"
                                                     "while [ ! -e \"$d/go\" ]; do sleep 0.05; done\n"
                                                     "exec /bin/cat \"$@\"\n")
                                          .arg(root + QStringLiteral("/stubs")));
  const auto pid = startScript(swapArgs(::getpid(), root + QStringLiteral("/pkg.zip")));
  ASSERT_TRUE(eventually([&] { return exists(dir + QStringLiteral("/started")); }));
  ::kill(pid_t(pid), SIGTERM);
  writeText(dir + QStringLiteral("/go"), QString());
  EXPECT_EQ(waitFor(pid), 20);
  EXPECT_TRUE(readText(resultPath).startsWith(QStringLiteral("20 "))) << readText(resultPath).toStdString();
  EXPECT_EQ(installedBuild(), QStringLiteral("2"));
}

// A caller with a narrow mask: what the script writes, on its earliest way out as on a usage error,
// carries the script's own mask.
TEST_F(SwapScriptSwap, FilesOfAnEarlyEndTakeTheScriptsOwnMask) {
  const auto dir =
      stubTool(QStringLiteral("cat"), QStringLiteral("d='%1'\n: >\"$d/started\"\n"
                                                     "while [ ! -e \"$d/go\" ]; do sleep 0.05; done\n"
                                                     "exec /bin/cat \"$@\"\n")
                                          .arg(root + QStringLiteral("/stubs")));
  const auto modeOf = [](const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  };
  const QString logDir = QFileInfo(logPath).path();
  const mode_t callers = ::umask(077);

  QDir(logDir).removeRecursively();
  const auto pid = startScript(swapArgs(::getpid(), root + QStringLiteral("/pkg.zip")));
  ASSERT_TRUE(eventually([&] { return exists(dir + QStringLiteral("/started")); }));
  ::kill(pid_t(pid), SIGTERM);
  writeText(dir + QStringLiteral("/go"), QString());
  EXPECT_EQ(waitFor(pid), 20);
  EXPECT_EQ(modeOf(resultPath), 0644) << "stopped before the swap began";
  EXPECT_EQ(modeOf(logDir), 0755) << "stopped before the swap began";

  QDir(logDir).removeRecursively();
  const auto r = script(QStringList{QStringLiteral("swap"), QStringLiteral("--pid"), QStringLiteral("12a")} + commonArgs());
  ::umask(callers);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(modeOf(resultPath), 0644) << "a usage error";
  EXPECT_EQ(modeOf(logDir), 0755) << "a usage error";
}

// A swap that stops at its arguments still says how it ended; other modes write no result.
TEST_F(SwapScriptSwap, UsageErrorsOfASwapLeaveTheResult) {
  const auto s = [](const char* text) { return QString::fromUtf8(text); };
  struct Case {
    const char* name;
    QStringList arguments;
    const char* error;
    bool result;
  };
  const std::vector<Case> cases{
      {"a pid that is not a number", QStringList{s("swap"), s("--pid"), s("12a")} + commonArgs(),
       "--pid 要给旧 App 的进程号", true},
      {"an unknown option before the log", QStringList{s("swap"), s("--colour"), s("red")} + commonArgs(),
       "不认识的参数:--colour", true},
      {"an option without its value",
       QStringList{s("swap"), s("--pid"), s("7")} + commonArgs() + QStringList{s("--zip")}, "--zip 缺参数值",
       true},
      {"a relative stage",
       {s("swap"), s("--pid"), s("7"), s("--target"), target, s("--stage"), s("stage"), s("--log"), logPath},
       "--stage 要给绝对路径:stage",
       true},
      {"verify without its package", QStringList{s("verify")} + commonArgs(), "用法:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(resultPath);
    QDir(QFileInfo(logPath).path()).removeRecursively();
    const auto r = script(c.arguments);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.output.contains(QString::fromUtf8(c.error))) << r.output.toStdString();
    if (c.result)
      EXPECT_TRUE(readText(resultPath).startsWith(QStringLiteral("2 ")))
          << readText(resultPath).toStdString();
    else
      EXPECT_FALSE(exists(resultPath));
  }
}

TEST_F(SwapScriptSwap, LogAboveOneMebibyteIsRotated) {
  writeText(logPath, QString(1048577, u'x'));
  const auto r = script(QStringList{QStringLiteral("verify"), QStringLiteral("--zip"), package(3)} + commonArgs());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(QFileInfo(logPath + QStringLiteral(".1")).size(), 1048577);
  EXPECT_TRUE(readText(logPath).startsWith(QStringLiteral("20")));  // a fresh log: its first line's date
}

// A process that merely names the executable in its arguments neither keeps a failed launch alive
// nor gets killed.
TEST_F(SwapScriptSwap, ProcessNamingThePathInItsArgumentsIsNotTheNewVersion) {
  QProcess stray;
  stray.setChildProcessModifier([] { ::setpgid(0, 0); });
  stray.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QStringLiteral("sleep 600; :"), QStringLiteral("x"), exe});
  ASSERT_TRUE(stray.waitForStarted());
  const auto rc = swapAfterQuit(package(3, QStringLiteral("exit-now")));
  EXPECT_EQ(rc, 23) << readText(logPath).toStdString();
  EXPECT_TRUE(logHas(QStringLiteral("✗ 打开后一直没看到新版的进程")) || logHas(QStringLiteral("秒内就退出了")));
  EXPECT_EQ(stray.state(), QProcess::Running);
  EXPECT_EQ(installedBuild(), QStringLiteral("2"));
  ::kill(-pid_t(stray.processId()), SIGKILL);
  stray.waitForFinished();
}

// A copy of the old version still running when the new one is opened: `open` only brings that copy
// forward, so the new version never starts, and the swap must not take the copy for it.
TEST_F(SwapScriptSwap, ACopyAlreadyRunningIsNotTakenForTheNewVersion) {
  stubTool(QStringLiteral("sleep"), QStringLiteral("exec /bin/sleep 0.02\n"));  // the launch check's looks, quickly
  const auto zip = package(3);
  const auto old = openApp(target);
  QProcess copy;
  copy.setChildProcessModifier([] { ::setpgid(0, 0); });
  copy.start(exe, {});
  ASSERT_TRUE(copy.waitForStarted());
  const auto pid = startScript(swapArgs(old, zip));
  ASSERT_TRUE(eventually([&] { return logHas(QStringLiteral("✓ 新包校验通过")) || !alive(pid); }));
  ::kill(pid_t(old), SIGTERM);
  EXPECT_EQ(waitFor(pid), 23) << readText(logPath).toStdString();
  EXPECT_TRUE(logHas(QStringLiteral("打开前已有进程在跑这个程序,不算新版:") + QString::number(copy.processId())));
  EXPECT_TRUE(logHas(QStringLiteral("✗ 打开后一直没看到新版的进程")));
  EXPECT_FALSE(logHas(QStringLiteral("✓ 新版已打开、在跑")));
  EXPECT_EQ(installedBuild(), QStringLiteral("2"));
  EXPECT_EQ(copy.state(), QProcess::Running);  // not ended as if it were the new version
  ::kill(-pid_t(copy.processId()), SIGKILL);
  copy.waitForFinished();
}

// A copy started from the new bundle after the move but before the launch check looks (a link or a
// Dock click in that second) is the new version: `open` brings it forward, and the swap keeps it and
// its bundle.
TEST_F(SwapScriptSwap, ACopyStartedFromTheNewBundleBeforeTheCheckIsTheNewVersion) {
  // The quarantine look comes right after the move: a copy starts from the installed path there.
  const auto dir = root + QStringLiteral("/stubs");
  stubTool(QStringLiteral("xattr"),
           QStringLiteral("if [ \"$1\" = -r ] && [ ! -e '%1/copy.pid' ]; then\n"
                          "  '%2' </dev/null >/dev/null 2>&1 &\n"
                          "  echo $! >'%1/copy.pid'\n"
                          "fi\n"
                          "exec '%3/xattr' \"$@\"\n")
               .arg(dir, exe, QStringLiteral(MACSIM_DIR)));
  const auto zip = package(3);
  const auto old = openApp(target);
  ASSERT_GT(old, 0);
  const auto pid = startScript(swapArgs(old, zip));
  ASSERT_TRUE(eventually([&] { return logHas(QStringLiteral("✓ 新包校验通过")) || !alive(pid); }));
  ::kill(pid_t(old), SIGTERM);
  const auto rc = waitFor(pid);
  const auto copy = readText(dir + QStringLiteral("/copy.pid")).trimmed().toLongLong();
  ASSERT_GT(copy, 0) << readText(logPath).toStdString();
  EXPECT_EQ(rc, 0) << readText(logPath).toStdString();
  EXPECT_TRUE(logHas(QStringLiteral("新版进程:") + QString::number(copy))) << readText(logPath).toStdString();
  EXPECT_FALSE(logHas(QStringLiteral("回滚")));
  EXPECT_FALSE(logHas(QStringLiteral("结束新版进程")));
  EXPECT_EQ(installedBuild(), QStringLiteral("3"));
  EXPECT_TRUE(alive(copy));
  // The copy still runs the installed bundle, not one moved aside and deleted under it.
  EXPECT_EQ(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(copy)).toStdString(), exe.toStdString());
  EXPECT_TRUE(hiddenBeside().isEmpty()) << hiddenBeside().join(u',').toStdString();
  ::kill(pid_t(copy), SIGKILL);
}

// A copy of the old version running at the move ends, and the new version gets its process id:
// the new version is the process that gave its word, and one that gives none is judged by its start,
// which here lies well apart from the copy's even within one second.
TEST_F(SwapScriptSwap, TheNewVersionUnderTheIdOfAnOldCopyIsTheNewVersion) {
  MOVARO_SKIP_WITHOUT(::geteuid() == 0 && canChoosePids(), "root and clone3 with a chosen process id");
  for (const bool speaks : {true, false}) {
    SCOPED_TRACE(speaks ? "gives its word" : "gives no word");
    TearDown();
    SetUp();
    // The launch check's looks, quickly: a version without a word is watched while it runs.
    stubTool(QStringLiteral("sleep"), QStringLiteral("exec /bin/sleep 0.02\n"));
    // The quarantine look comes right after the move: it waits there for the test.
    const auto dir = root + QStringLiteral("/stubs");
    stubTool(QStringLiteral("xattr"),
             QStringLiteral("if [ \"$1\" = -r ] && [ ! -e '%1/moved' ]; then\n"
                            "  : >'%1/moved'\n"
                            "  while [ ! -e '%1/go' ]; do /bin/sleep 0.05; done\n"
                            "fi\n"
                            "exec '%2/xattr' \"$@\"\n")
                 .arg(dir, QStringLiteral(MACSIM_DIR)));
    const auto zip = package(3, QStringLiteral("stay"), QStringLiteral("Dev"), speaks);
    const auto old = openApp(target);
    ASSERT_GT(old, 0);
    QProcess copy;
    copy.start(exe, {});
    ASSERT_TRUE(copy.waitForStarted());
    const auto reused = pid_t(copy.processId());
    const auto pid = startScript(swapArgs(old, zip));
    ASSERT_TRUE(eventually([&] { return logHas(QStringLiteral("✓ 新包校验通过")) || !alive(pid); }));
    ::kill(pid_t(old), SIGTERM);
    const bool moved = eventually([&] { return exists(dir + QStringLiteral("/moved")) || !alive(pid); });
    copy.kill();
    copy.waitForFinished();
    const auto again = moved ? startWithPid(reused, QFile::encodeName(exe)) : -1;
    writeText(dir + QStringLiteral("/go"), QString());
    const auto rc = waitFor(pid);
    ASSERT_EQ(again, reused) << readText(logPath).toStdString();
    EXPECT_EQ(rc, 0) << readText(logPath).toStdString();
    EXPECT_TRUE(logHas(QStringLiteral("新版进程:") + QString::number(again))) << readText(logPath).toStdString();
    EXPECT_EQ(logHas(QStringLiteral("新版已报到:构建 3,进程 ") + QString::number(again)), speaks);
    EXPECT_FALSE(logHas(QStringLiteral("打开前已有进程在跑这个程序")));
    EXPECT_FALSE(logHas(QStringLiteral("回滚")));
    EXPECT_EQ(installedBuild(), QStringLiteral("3"));
    EXPECT_TRUE(alive(again));
    ::kill(again, SIGKILL);
    ::waitpid(again, nullptr, 0);
  }
}

// The launch check takes the new version's word: one that said it started and then ended normally
// (the user quit it at once) is installed; one that said so and then died is not; one that never
// said so fails once no process of it is left, even when a second launch outlived the first look.
TEST_F(SwapScriptSwap, TheNewVersionIsJudgedByItsWordAndHowItEnded) {
  struct Case {
    const char* name;
    const char* behaviour;
    bool secondLaunch;  // a Dock click that starts another copy as the check looks
    int rc;
    const char* line;
  };
  const std::vector<Case> cases{
      {"quits normally right after its word", "word-then-quit", false, 0, "新版报到后已正常退出"},
      {"is killed right after its word", "word-then-crash", false, 23, "✗ 新版打开后 3 秒内就退出了"},
      {"crashes, and a second launch runs at the look", "exit-after-1s", true, 23, "✗ 新版打开后 3 秒内就退出了"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const auto dir = root + QStringLiteral("/stubs");
    if (c.secondLaunch) {
      // Right as the settled look comes, another copy of the installed version starts.
      stubTool(QStringLiteral("sleep"),
               QStringLiteral("if [ \"$1\" = 3 ] && [ ! -e '%1/clicked' ]; then\n"
                              "  /bin/sleep 3\n"
                              "  '%2/open' '%3' >'%1/clicked' 2>&1\n"
                              "  exit 0\n"
                              "fi\n"
                              "exec /bin/sleep \"$@\"\n")
                   .arg(dir, QStringLiteral(MACSIM_DIR), target));
    }
    const auto rc = swapAfterQuit(package(3, QString::fromLatin1(c.behaviour)));
    EXPECT_EQ(rc, c.rc) << readText(logPath).toStdString();
    EXPECT_TRUE(logHas(QString::fromUtf8(c.line))) << readText(logPath).toStdString();
    EXPECT_EQ(installedBuild(), c.rc == 0 ? QStringLiteral("3") : QStringLiteral("2"));
    EXPECT_TRUE(hiddenBeside().isEmpty()) << hiddenBeside().join(u',').toStdString();
    EXPECT_TRUE(readText(resultPath).startsWith(QString::number(c.rc) + u' '));
    if (c.rc == 0) {
      EXPECT_FALSE(logHas(QStringLiteral("回滚")));
      EXPECT_FALSE(exists(stage + QStringLiteral("/started")));
    } else {
      EXPECT_TRUE(logHas(QStringLiteral("已重新打开旧版")));
    }
    if (c.secondLaunch) {
      ASSERT_TRUE(exists(dir + QStringLiteral("/clicked"))) << readText(logPath).toStdString();
      const auto opened = readText(macsimRoot + QStringLiteral("/opened.log")).split(u'\n', Qt::SkipEmptyParts);
      EXPECT_GE(opened.size(), 4) << "the old version, the new one, the second launch and the reopened old one";
    }
  }
}

// A copy of the old version started between the old application's end and the move (a Dock click
// right then) runs the old bundle: it is neither taken for the new version nor ended.
TEST_F(SwapScriptSwap, AnOldCopyStartedJustBeforeTheMoveIsNotTheNewVersion) {
  stubTool(QStringLiteral("sleep"), QStringLiteral("exec /bin/sleep 0.02\n"));  // the launch check's looks, quickly
  const auto dir = root + QStringLiteral("/stubs");
  // The rename of the old bundle out of its path starts a copy from that path first.
  stubTool(QStringLiteral("mv"),
           QStringLiteral("if [ \"$1\" = '%1' ] && [ ! -e '%2/copy.pid' ]; then\n"
                          "  '%3' </dev/null >/dev/null 2>&1 &\n"
                          "  echo $! >'%2/copy.pid'\n"
                          "  i=0\n"
                          "  while [ \"$(readlink /proc/$!/exe)\" != '%3' ] && [ $i -lt 500 ]; do /bin/sleep 0.01; i=$((i+1)); done\n"
                          "fi\n"
                          "exec /bin/mv \"$@\"\n")
               .arg(target, dir, exe));
  const auto rc = swapAfterQuit(package(3));
  const auto copy = readText(dir + QStringLiteral("/copy.pid")).trimmed().toLongLong();
  ASSERT_GT(copy, 0) << readText(logPath).toStdString();
  EXPECT_EQ(rc, 23) << readText(logPath).toStdString();
  EXPECT_TRUE(logHas(QStringLiteral("打开前已有进程在跑这个程序,不算新版:") + QString::number(copy)))
      << readText(logPath).toStdString();
  EXPECT_FALSE(logHas(QStringLiteral("✓ 新版已打开、在跑")));
  EXPECT_FALSE(logHas(QStringLiteral("结束新版进程")));
  EXPECT_EQ(installedBuild(), QStringLiteral("2"));
  EXPECT_TRUE(alive(copy));
  ::kill(pid_t(copy), SIGKILL);
}

// Under load the old version may take a while to quit and the new one a while to appear: the swap
// waits for the one and looks for the other until it runs.
TEST_F(SwapScriptSwap, AnOldVersionSlowToQuitAndANewOneSlowToAppearAreWaitedFor) {
  target = makeBundle(apps, 2, QStringLiteral("exit-2s-after-term"));
  // `open` answers at once and starts the application two seconds later.
  stubTool(QStringLiteral("open"), QStringLiteral("( /bin/sleep 2; exec '%1/open' \"$@\" ) </dev/null >/dev/null 2>&1 &\n")
                                       .arg(QStringLiteral(MACSIM_DIR)));
  const auto zip = package(3);
  const auto old = openApp(target);
  ASSERT_GT(old, 0);
  const auto pid = startScript(swapArgs(old, zip));
  ASSERT_TRUE(eventually([&] { return logHas(QStringLiteral("✓ 新包校验通过")) || !alive(pid); }));
  ::kill(pid_t(old), SIGTERM);
  EXPECT_EQ(waitFor(pid), 0) << readText(logPath).toStdString();
  EXPECT_EQ(installedBuild(), QStringLiteral("3"));
  const auto opened = readText(macsimRoot + QStringLiteral("/opened.log")).split(u'\n', Qt::SkipEmptyParts);
  ASSERT_EQ(opened.size(), 2);
  const auto started = opened.last().section(u' ', 0, 0);
  EXPECT_TRUE(alive(started.toLongLong()));
  EXPECT_TRUE(logHas(QStringLiteral("新版进程:") + started));
  EXPECT_FALSE(alive(old));
}

// The file may change while a swap waits; the running swap keeps the text it started from.
TEST_F(SwapScriptSwap, RewritingTheScriptMidSwapChangesNothing) {
  const auto zip = package(3);
  const auto old = openApp(target);
  const auto pid = startScript(swapArgs(old, zip));
  ASSERT_TRUE(eventually([&] { return logHas(QStringLiteral("✓ 新包校验通过")); }));
  QFile f(scriptPath);
  ASSERT_TRUE(f.open(QIODevice::Append));
  f.write("\necho hijacked >>\"$LOG\"; exit 99\n");
  f.close();
  ::kill(pid_t(old), SIGTERM);
  EXPECT_EQ(waitFor(pid), 0) << readText(logPath).toStdString();
  EXPECT_FALSE(logHas(QStringLiteral("hijacked")));
}

class SwapScriptAsRoot : public SwapScriptSwap {
 protected:
  void SetUp() override {
    SwapScriptSwap::SetUp();
    MOVARO_SKIP_WITHOUT(::geteuid() == 0, "root, for the administrator path");
    giveOldBundleAForeignFile();
  }
  void setDialog(const char* answer) {
    writeText(macsimRoot + QStringLiteral("/osascript.json"), QStringLiteral("{\"admin_dialog\": \"%1\"}").arg(QLatin1String(answer)));
  }
};

TEST_F(SwapScriptAsRoot, PromptCarriesTheTwoLinesAndTheSwapRunsAsRoot) {
  const auto rc = swapAfterQuit(package(3));
  EXPECT_EQ(rc, 0) << readText(logPath).toStdString();
  EXPECT_TRUE(readText(macsimRoot + QStringLiteral("/osascript.json")).contains(
      QStringLiteral("Movaro needs administrator permission to finish the update.\\nMovaro 沐岚 需要管理员权限来完成更新。")));
  EXPECT_TRUE(logHas(QStringLiteral("以 uid 0 跑「挪旧放新去标记」")));
  EXPECT_EQ(installedBuild(), QStringLiteral("3"));
  EXPECT_FALSE(exists(stage + QStringLiteral("/old.app")));
  EXPECT_TRUE(hiddenBeside().isEmpty());
}

// Root moves the bundles once the prompt is answered: a copy of the old version started while the
// prompt shows was running before the move, and is neither the new version nor ended.
TEST_F(SwapScriptAsRoot, ACopyStartedWhileThePromptShowsIsAnOldOne) {
  stubTool(QStringLiteral("sleep"), QStringLiteral("exec /bin/sleep 0.02\n"));  // the launch check's looks, quickly
  auto text = readText(scriptPath);  // and few of them: the copy keeps `open` from starting another
  ASSERT_EQ(text.count(QStringLiteral("\nLAUNCH_TRIES=60\n")), 1);
  writeText(scriptPath, text.replace(QStringLiteral("\nLAUNCH_TRIES=60\n"), QStringLiteral("\nLAUNCH_TRIES=4\n")));
  const auto dir = root + QStringLiteral("/stubs");
  stubTool(QStringLiteral("osascript"),
           QStringLiteral("if [ ! -e '%1/copy.pid' ]; then\n"
                          "  '%2' </dev/null >/dev/null 2>&1 &\n"
                          "  echo $! >'%1/copy.pid'\n"
                          "  /bin/sleep 1.2\n"  // past the second the swap looked in before its prompt
                          "fi\n"
                          "exec '%3/osascript' \"$@\"\n")
               .arg(dir, exe, QStringLiteral(MACSIM_DIR)));
  const auto rc = swapAfterQuit(package(3));
  const auto copy = readText(dir + QStringLiteral("/copy.pid")).trimmed().toLongLong();
  ASSERT_GT(copy, 0) << readText(logPath).toStdString();
  EXPECT_EQ(rc, 23) << readText(logPath).toStdString();
  EXPECT_TRUE(logHas(QStringLiteral("打开前已有进程在跑这个程序,不算新版:") + QString::number(copy)));
  EXPECT_FALSE(logHas(QStringLiteral("✓ 新版已打开、在跑")));
  EXPECT_EQ(installedBuild(), QStringLiteral("2"));
  EXPECT_TRUE(alive(copy));
  ::kill(pid_t(copy), SIGKILL);
}

// A search of the old bundle for other users' files that fails may have missed some: the moving
// part runs as root then too.
TEST_F(SwapScriptSwap, AFailingSearchForOtherUsersFilesAsksForAdministratorRights) {
  MOVARO_SKIP_WITHOUT(::geteuid() == 0, "root, for the administrator path");
  stubTool(QStringLiteral("find"), QStringLiteral("echo \"find: '$1': Permission denied\" >&2\nexit 1\n"));
  const auto rc = swapAfterQuit(package(3));
  EXPECT_EQ(rc, 0) << readText(logPath).toStdString();
  EXPECT_TRUE(logHas(QStringLiteral("目标所在目录不可写或旧包里有别的用户的文件")));
  EXPECT_TRUE(logHas(QStringLiteral("以 uid 0 跑「挪旧放新去标记」")));
  EXPECT_EQ(installedBuild(), QStringLiteral("3"));
}

TEST_F(SwapScriptAsRoot, CancelledPromptGives22AndReopensTheOldVersion) {
  setDialog("cancel");
  const auto rc = swapAfterQuit(package(3));
  EXPECT_EQ(rc, 22) << readText(logPath).toStdString();
  EXPECT_TRUE(logHas(QStringLiteral("用户取消了管理员密码框:")));
  EXPECT_EQ(installedBuild(), QStringLiteral("2"));
  EXPECT_TRUE(eventually([&] { return !runningExec(exe).empty(); }));
  EXPECT_TRUE(readText(resultPath).startsWith(QStringLiteral("22 ")));
}

// Root checks the bundle again once it is out of the user's reach: one swapped in after the
// verification is refused.
TEST_F(SwapScriptAsRoot, ForeignBundleSwappedIntoTheStageIsRefusedBy21) {
  const auto zip = package(3);
  const auto old = openApp(target);
  const auto pid = startScript(swapArgs(old, zip));
  ASSERT_TRUE(eventually([&] { return logHas(QStringLiteral("✓ 新包校验通过")); }));
  const auto staged = stage + QStringLiteral("/new/Movaro.app");
  ASSERT_TRUE(QDir(staged).removeRecursively());
  makeBundle(stage + QStringLiteral("/new"), 3, QStringLiteral("stay"), QStringLiteral("Other"));
  ::kill(pid_t(old), SIGTERM);
  EXPECT_EQ(waitFor(pid), 21) << readText(logPath).toStdString();
  EXPECT_TRUE(logHas(QStringLiteral("✗ 管理员那段失败(21)")));
  EXPECT_EQ(installedBuild(), QStringLiteral("2"));
  EXPECT_TRUE(hiddenBeside().isEmpty());
  EXPECT_TRUE(eventually([&] { return !runningExec(exe).empty(); }));
}

TEST_F(SwapScriptAsRoot, FailedRollbackGives24AndKeepsTheOldBundleWhereTheLogSays) {
  const auto zip = package(3, QStringLiteral("exit-after-1s"));
  const auto old = openApp(target);
  const auto pid = startScript(swapArgs(old, zip));
  ASSERT_TRUE(eventually([&] { return logHas(QStringLiteral("✓ 新包校验通过")); }));
  ::kill(pid_t(old), SIGTERM);
  const auto backup = stage + QStringLiteral("/old.app");
  ASSERT_TRUE(eventually([&] { return exists(backup + QStringLiteral("/Contents/MacOS/Movaro")); }));
  // No longer a bundle: the rollback must not put it in place of the new one.
  ASSERT_TRUE(QFile::remove(backup + QStringLiteral("/Contents/Info.plist")));
  EXPECT_EQ(waitFor(pid), 24) << readText(logPath).toStdString();
  EXPECT_TRUE(logHas(QStringLiteral("✗✗ 回滚失败:旧包在 ") + backup));
  EXPECT_TRUE(exists(backup + QStringLiteral("/Contents/MacOS/Movaro")));
  EXPECT_EQ(installedBuild(), QStringLiteral("3"));
  EXPECT_TRUE(readText(resultPath).startsWith(QStringLiteral("24 ")));
}

}  // namespace
}  // namespace movaro::testing
