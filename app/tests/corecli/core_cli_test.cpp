/*
 * Exercises CoreCli against the engine binary at MOVARO_CORE_PATH. Harness builds settings whose
 * corePath hook hands back a fixed path and whose start hook launches a CoreProcess with extra
 * environment variables. It also remembers the last argument list and process id. Going by the
 * results these tests expect, the MOVARO_CORE_TEST_* variables set the engine's exit code,
 * standard error text, panic, signal or hang. That lets each test check how CoreCli turns outcomes
 * into KernelCallException messages, remarks, NTP answers and URL-test launches. Tests use
 * QtScheduler for real waits and FakeScheduler where a time limit must pass without real waiting.
 */
#include "platform/core_cli.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <nlohmann/json.hpp>

#include "core/async/fake_scheduler.h"
#include "core/async/qt_scheduler.h"
#include "core/model/kernel_call_exception.h"
#include "loopback.h"
#include "platform/core_process.h"
#include "support/run_until_done.h"

namespace movaro {
namespace {

using test_support::runUntilDone;
using Env = std::map<QString, QString>;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Wraps a fixed path in a coroutine to fit the corePath hook's Task type. std::nullopt makes
// CoreCli report an absent engine.
QCoro::Task<std::optional<QString>> givePath(std::optional<QString> path) { co_return path; }

struct Harness {
  QStringList lastArguments;
  qint64 lastPid = 0;

  // env entries are added on top of the system environment. Passing std::nullopt or an unusable
  // path exercises the absent and unstartable branches.
  CoreCli::Settings settings(Env env = {}, std::optional<QString> path = QString::fromUtf8(MOVARO_CORE_PATH)) {
    CoreCli::Settings s;
    s.corePath = [path] { return givePath(path); };
    // Captures this, so the Harness must outlive every CoreCli built from these settings.
    s.start = [this, env](QString executable, QStringList arguments) { return start(executable, arguments, env); };
    return s;
  }

  QCoro::Task<std::unique_ptr<CoreProcess>> start(QString executable, QStringList arguments, Env env) {
    lastArguments = arguments;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : env) environment.insert(name, value);
    auto process = co_await CoreProcess::start(executable, arguments, environment);
    // Recorded so the hang test can check that the child process is gone.
    lastPid = process->process().processId();
    co_return process;
  }
};

// Hands back the thrown exception for inspection. When nothing is thrown, it records a test
// failure and returns an empty exception so the caller's checks still run.
KernelCallException parseFailure(CoreCli& cli, QString input) {
  try {
    runUntilDone(cli.parseSubscription(std::move(input)));
  } catch (const KernelCallException& error) {
    return error;
  }
  ADD_FAILURE() << "no KernelCallException";
  return KernelCallException(QString());
}

TEST(CoreCli, ParseAndImportReturnTheEnginesAnswer) {
  QtScheduler scheduler;
  Harness harness;
  CoreCli cli(scheduler, harness.settings());
  const QString links = text("trojan://pw@t.example.com:443#a\nvless://b831381d-6324-4d53-ad4f-8cda48b30811@v.com:443#b\n");
  const KernelParseAnswer answer = runUntilDone(cli.parseSubscription(links));
  const auto parsed = nlohmann::json::parse(answer.outbounds.toStdString());
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[1]["name"], "b");
  EXPECT_EQ(answer.remarks, QStringList());
  // The links are not in the arguments; the only argument is the mode flag.
  EXPECT_EQ(harness.lastArguments, QStringList{text("-parse-subscription")});

  const auto imported = nlohmann::json::parse(
      runUntilDone(cli.importConfigWithWarnings(text("proxies:\n  - {name: x, type: ss, server: s, port: 1, cipher: none}\n")))
          .toStdString());
  EXPECT_EQ(imported["config"]["outbounds"][0]["name"], "x");
  EXPECT_EQ(harness.lastArguments, QStringList{text("-import-config")});
}

// What the engine says on standard error beside a successful answer reaches the parser, one
// remark per non-blank line.
TEST(CoreCli, ParseHandsOnTheEnginesRemarksAboutSkippedLinks) {
  QtScheduler scheduler;
  Harness harness;
  CoreCli cli(scheduler, harness.settings());
  const QString links = text("trojan://pw@t.example.com:443#a\nss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4#x\ngopher://h:1\n");
  const KernelParseAnswer answer = runUntilDone(cli.parseSubscription(links));
  EXPECT_EQ(nlohmann::json::parse(answer.outbounds.toStdString()).size(), 1u);
  // The remarks arrive in input-line order, one per skipped line, while the one valid link still
  // becomes an outbound.
  EXPECT_EQ(answer.remarks, (QStringList{text("跳过第 2 行：ss 链接缺少端口"), text("跳过第 3 行：不支持的协议 gopher")}));

  CoreCli quiet(scheduler, harness.settings({{text("MOVARO_CORE_TEST_EXIT"), text("0")},
                                             {text("MOVARO_CORE_TEST_STDERR"), text("  one \n\n\t two\n")}}));
  // Each line is trimmed and the blank line is dropped, leaving exactly two remarks.
  EXPECT_EQ(runUntilDone(quiet.parseSubscription(text("x"))).remarks, (QStringList{text("one"), text("two")}));
}

TEST(CoreCli, JudgesExitCodes) {
  QtScheduler scheduler;
  Harness harness;
  {
    CoreCli cli(scheduler, harness.settings({{text("MOVARO_CORE_TEST_EXIT"), text("0")}}));
    // Exit 0 with no output gives an empty answer rather than an error.
    EXPECT_EQ(runUntilDone(cli.parseSubscription(text("x"))), KernelParseAnswer{});
  }
  {
    CoreCli cli(scheduler, harness.settings({{text("MOVARO_CORE_TEST_EXIT"), text("1")}}));
    const auto error = parseFailure(cli, text("x"));
    // Exit 1 with nothing on standard error gives an empty message and no panic flag.
    EXPECT_EQ(error.message(), QString());
    EXPECT_FALSE(error.panic());
  }
  {
    CoreCli cli(scheduler, harness.settings({{text("MOVARO_CORE_TEST_PANIC"), text("1")}}));
    const auto error = parseFailure(cli, text("x"));
    EXPECT_TRUE(error.panic());
    EXPECT_TRUE(error.message().contains(text("内部错误(已兜底"))) << error.message().toStdString();
  }
  {
    const QString longLine(300, u'e');
    CoreCli cli(scheduler, harness.settings({{text("MOVARO_CORE_TEST_EXIT"), text("2")},
                                             {text("MOVARO_CORE_TEST_STDERR"), longLine + text("\nsecond line")}}));
    const auto error = parseFailure(cli, text("x"));
    // Only the first standard error line is used. Its 300 characters are cut to 200 plus an
    // ellipsis, and no detail is attached.
    EXPECT_EQ(error.message(), text("内核调用失败（退出码 2）：") + QString(200, u'e') + text("…"));
    EXPECT_FALSE(error.panic());
    EXPECT_EQ(error.detail(), std::nullopt);
  }
  {
    CoreCli cli(scheduler, harness.settings({{text("MOVARO_CORE_TEST_SIGNAL"), text("9")}}));
    // Death by signal 9 gives a message that names the signal.
    EXPECT_EQ(parseFailure(cli, text("x")).message(), text("内核调用失败：movaro-core 被系统终止（信号 9）"));
  }
}

TEST(CoreCli, KillsAHungEngineAtTheLimit) {
  FakeScheduler fake;
  Harness harness;
  // FakeScheduler lets the time limit pass in virtual time while the real child keeps hanging.
  CoreCli cli(fake, harness.settings({{text("MOVARO_CORE_TEST_HANG"), text("1")}}));
  try {
    runUntilDone(cli.importConfigWithWarnings(text("x")), fake);
    FAIL() << "no failure";
  } catch (const KernelCallException& error) {
    EXPECT_EQ(error.message(), text("内核调用失败：60 秒没有解析完，已停止"));
    EXPECT_FALSE(error.panic());
  }
  // The child is gone once the event loop has reaped it.
  ASSERT_GT(harness.lastPid, 0);
  bool gone = false;
  // Polls up to 2000 times with 5 ms sleeps, about 10 s in all. kill with signal 0 only tests
  // whether the process exists, and processing events lets the killed child be reaped.
  for (int i = 0; i < 2000 && !gone; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    gone = ::kill(static_cast<pid_t>(harness.lastPid), 0) != 0;
    if (!gone) QThread::msleep(5);
  }
  EXPECT_TRUE(gone);
}

TEST(CoreCli, ReportsAMissingOrUnstartableEngine) {
  QtScheduler scheduler;
  Harness harness;
  CoreCli missing(scheduler, harness.settings({}, std::nullopt));
  EXPECT_EQ(parseFailure(missing, text("x")).message(), text("内核文件缺失，请重新安装沐岚。"));

  CoreCli broken(scheduler, harness.settings({}, text("/nonexistent/dir/movaro-core")));
  const auto error = parseFailure(broken, text("x"));
  EXPECT_EQ(error.message(), text("内核调用失败：起不来 movaro-core，请重新安装沐岚"));
  ASSERT_TRUE(error.detail());
  EXPECT_TRUE(error.detail()->startsWith(text("起不来 movaro-core："))) << error.detail()->toStdString();
}

TEST(CoreCli, NtpProbeReadsTheEnginesLastLine) {
  QtScheduler scheduler;
  Harness harness;
  standin::testing::SntpResponder server(5000);
  CoreCli cli(scheduler, harness.settings());
  // The spaces around the list must be trimmed before the list is passed on, as the expected
  // arguments show.
  const QString servers = text(" 127.0.0.1:") + QString::number(server.port()) + text(" ");
  const auto answer = nlohmann::json::parse(runUntilDone(cli.ntpProbe(servers, std::chrono::milliseconds(200))).toStdString());
  EXPECT_EQ(answer["ok"], true);
  EXPECT_NEAR(answer["seconds"].get<double>(), 5.0, 0.5);
  // The 200 ms per-server timeout is passed as a whole second, 1.
  EXPECT_EQ(harness.lastArguments, (QStringList{text("-ntp"), text("-ntp-servers"), servers.trimmed(),
                                                text("-ntp-timeout-sec"), text("1")}));
}

// Records the arguments and then throws CoreStartError. The co_return only makes this function a
// coroutine.
QCoro::Task<std::unique_ptr<CoreProcess>> refuseStart(QStringList* seen, QStringList arguments) {
  *seen = arguments;
  throw CoreStartError(QString::fromUtf8("no such file"));
  co_return std::unique_ptr<CoreProcess>();
}

TEST(CoreCli, NtpProbeNeverThrows) {
  QtScheduler scheduler;
  Harness harness;
  CoreCli missing(scheduler, harness.settings({}, std::nullopt));
  // With no engine path the probe answers a JSON failure instead of throwing.
  EXPECT_EQ(runUntilDone(missing.ntpProbe(QString(), std::chrono::seconds(3))), text(R"({"ok":false,"err":"core missing"})"));

  QStringList seen;
  auto settings = harness.settings();
  settings.start = [&seen](QString, QStringList arguments) { return refuseStart(&seen, arguments); };
  CoreCli refusing(scheduler, settings);
  EXPECT_EQ(runUntilDone(refusing.ntpProbe(text("  "), std::chrono::seconds(90))),
            text(R"({"ok":false,"err":"no such file"})"));
  // A blank server list drops the -ntp-servers pair, and the 90-second timeout is passed as 60.
  EXPECT_EQ(seen, (QStringList{text("-ntp"), text("-ntp-timeout-sec"), text("60")}));

  FakeScheduler fake;
  CoreCli hanging(fake, harness.settings({{text("MOVARO_CORE_TEST_HANG"), text("1")}}));
  // A hung engine gives a timed-out JSON answer once virtual time passes the limit.
  EXPECT_EQ(runUntilDone(hanging.ntpProbe(text("127.0.0.1:1"), std::chrono::seconds(3)), fake),
            text(R"({"ok":false,"err":"ntp probe timed out"})"));

  CoreCli failing(scheduler, harness.settings({{text("MOVARO_CORE_TEST_EXIT"), text("4")}}));
  // A nonzero exit is reported as its code in err.
  EXPECT_EQ(runUntilDone(failing.ntpProbe(text("127.0.0.1:1"), std::chrono::seconds(1))),
            text(R"({"ok":false,"err":"exit 4"})"));
}

// Takes the launch by value so its process stays alive until standard output is read after exit.
QCoro::Task<QByteArray> outputOf(UrlTestLaunch launch) {
  co_await launch.process->exited();
  co_return launch.process->takeStandardOutput();
}

TEST(CoreCli, UrlTestFeedsTheConfigurationOnStandardInput) {
  QtScheduler scheduler;
  Harness harness;
  CoreCli cli(scheduler, harness.settings());
  standin::testing::TcpListener open;
  const QString config = QString::fromStdString(
      nlohmann::json{{"outbounds", {{{"type", "socks"}, {"name", "n"}, {"server", "127.0.0.1"}, {"server_port", open.port()}}}}}
          .dump());

  auto launch = runUntilDone(cli.startUrlTest(0, config));
  // With a clock offset of 0 no -clock-offset-ms pair is added. The -1500 launch below adds it.
  EXPECT_EQ(launch.arguments, (QStringList{text("-urltest"), text("-c"), text("/dev/stdin")}));
  EXPECT_EQ(launch.engineName, text("movaro-core"));
  const QByteArray output = runUntilDone(outputOf(std::move(launch)));
  EXPECT_TRUE(output.contains(R"("node":"n")")) << output.toStdString();
  EXPECT_TRUE(output.contains(R"("done":true)")) << output.toStdString();

  auto withOffset = runUntilDone(cli.startUrlTest(-1500, config));
  EXPECT_EQ(withOffset.arguments, (QStringList{text("-urltest"), text("-c"), text("/dev/stdin"),
                                               text("-clock-offset-ms"), text("-1500")}));
  runUntilDone(outputOf(std::move(withOffset)));

  CoreCli missing(scheduler, harness.settings({}, std::nullopt));
  try {
    runUntilDone(missing.startUrlTest(std::nullopt, config));
    FAIL();
  } catch (const CoreCliException& error) {
    EXPECT_TRUE(error.missingCore());
    EXPECT_EQ(error.toString(), text("CoreCliException(内核文件缺失，请重新安装沐岚。, missingCore: true)"));
  }
}

// Uses lstat so a symlink's own mode is read, and masks to the permission bits. Returns -1 when
// the path does not exist.
int modeOf(const QString& path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

TEST(CoreCli, UrlTestFileModeKeepsItsFilesPrivate) {
  QtScheduler scheduler;
  Harness harness;
  QTemporaryDir root;
  const QString directory = root.filePath(text("cache/urltest"));
  QDir().mkpath(directory);
  QDir().rmdir(directory);  // the parent exists, the directory itself is made by the run
  auto settings = harness.settings();
  // With stdin turned off, the config is written to a file in tempDirectory whose path becomes the
  // third argument.
  settings.configThroughStdin = false;
  settings.tempDirectory = directory;
  CoreCli cli(scheduler, settings);

  const QString config = text(R"({"outbounds":[]})");
  auto first = runUntilDone(cli.startUrlTest(std::nullopt, config));
  // The directory is created owner-only (0700), and the file below is owner read-write (0600).
  EXPECT_EQ(modeOf(directory), 0700);
  const QString firstFile = first.arguments.at(2);
  EXPECT_TRUE(QFileInfo(firstFile).fileName().startsWith(text("urltest-") + QString::number(::getpid()) + u'-'));
  EXPECT_EQ(modeOf(firstFile), 0600);
  // cleanUp removes the config file before the process output is read.
  runUntilDone(first.cleanUp());
  EXPECT_FALSE(QFileInfo::exists(firstFile));
  runUntilDone(outputOf(std::move(first)));

  // A stale file of another process is purged once; a link planted under our next name is replaced.
  QFile(QDir(directory).filePath(text("urltest-1-1.json"))).open(QIODevice::WriteOnly);
  // For a file named urltest-4242-1.json, completeBaseName gives urltest-4242-1, and section from
  // index 2 gives 1, so nextName ends in -2.json.
  const QString counterPart = QFileInfo(firstFile).completeBaseName().section(u'-', 2);
  const QString nextName = QDir(directory).filePath(text("urltest-") + QString::number(::getpid()) + u'-' +
                                                    QString::number(counterPart.toInt() + 1) + text(".json"));
  const QString target = root.filePath(text("elsewhere"));
  // The symlink points at a path that does not exist yet. Checking later that target is still
  // absent shows the new file replaced the link rather than being written through it.
  QFile::link(target, nextName);

  // A fresh CoreCli with the same settings is expected to take the next counter value and purge
  // the other process's stale file.
  CoreCli fresh(scheduler, settings);
  auto second = runUntilDone(fresh.startUrlTest(std::nullopt, config));
  EXPECT_EQ(second.arguments.at(2), nextName);
  EXPECT_EQ(modeOf(nextName), 0600);
  EXPECT_FALSE(QFileInfo::exists(target));
  EXPECT_FALSE(QFileInfo::exists(QDir(directory).filePath(text("urltest-1-1.json"))));
  runUntilDone(second.cleanUp());
  runUntilDone(outputOf(std::move(second)));

  // Without a temporary directory, file mode fails with a CoreCliException whose missingCore is
  // false.
  settings.tempDirectory = std::nullopt;
  CoreCli noDirectory(scheduler, settings);
  try {
    runUntilDone(noDirectory.startUrlTest(std::nullopt, config));
    FAIL();
  } catch (const CoreCliException& error) {
    EXPECT_FALSE(error.missingCore());
    EXPECT_EQ(error.message(), text("没有可写的临时目录，测速配置无处可放"));
  }
}

}  // namespace
}  // namespace movaro
