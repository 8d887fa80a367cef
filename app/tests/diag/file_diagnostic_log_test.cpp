/*
 * Drives FileDiagnosticLog against a temporary directory and a scheduler with a fixed clock, and
 * checks the exact bytes it writes. Lines given to info, warn or error reach app.log only once
 * flush runs or the log is destroyed. Rotation, the latency log, export and the screen text are
 * read back through the platform's directory, engine log and crash log answers. Each fixture test
 * gets a fresh directory, platform and log. Coroutine results come from runUntilDone on that
 * scheduler, so time stands still unless a test changes it.
 */
#include "core/diag/file_diagnostic_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

#include <memory>

#include "core/async/fake_scheduler.h"
#include "core/diag/no_file_handoff.h"
#include "core/model/app_info.h"
#include "diag/fake_log_platform.h"
#include "support/run_until_done.h"

namespace movaro {
namespace {

using testing_fakes::FakeLogPlatform;

// Returns an empty array for a missing file, so an absent file and an empty file compare the same.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A fatal assertion inside a void helper returns only from this helper, so the calling test
// carries on after a failed open.
void writeAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

class DiagnosticLogTest : public testing::Test {
 protected:
  DiagnosticLogTest() {
    // The logs directory is two levels deep and is not created here, so the log has to create
    // missing parents before its first append.
    platform.dirs = AppDirectories{dir.filePath(QStringLiteral("support")), dir.filePath(QStringLiteral("logs/deep")),
                                   dir.filePath(QStringLiteral("cache"))};
  }
  template <typename T>
  T run(QCoro::Task<T> task) {
    return test_support::runUntilDone(std::move(task), scheduler);
  }
  QString logPath(const char* name) const { return QDir(platform.dirs.logs).filePath(QString::fromUtf8(name)); }

  QTemporaryDir dir;
  FakeLogPlatform platform;
  FakeScheduler scheduler{Instant::fromMillisSinceEpoch(1735689600000 + 7)};  // 2025-01-01T00:00:00.007Z
  // Declared after platform and scheduler because it is built from both, and members are
  // initialized in declaration order.
  FileDiagnosticLog log{platform, scheduler};
};

TEST(FileDiagnosticLogFormat, LineLayout) {
  const QDateTime at(QDate(2025, 3, 4), QTime(5, 6, 7, 8));
  EXPECT_EQ(FileDiagnosticLog::formatLine(at, LogLevel::warn, QStringLiteral("engine"), QStringLiteral("first\nsecond")),
            QStringLiteral("2025-03-04 05:06:07.008 [WARN] engine: first\n    second\n"));
  // An empty message still keeps the space after the colon and the final line feed.
  EXPECT_EQ(FileDiagnosticLog::formatLine(at, LogLevel::error, QStringLiteral("storage"), QString()),
            QStringLiteral("2025-03-04 05:06:07.008 [ERROR] storage: \n"));
}

TEST(FileDiagnosticLogFormat, EveryKindOfLineBreakIsIndented) {
  const QDateTime at(QDate(2025, 3, 4), QTime(5, 6, 7, 8));
  // CR LF counts as one break, while LF then CR counts as two. A lone CR also breaks the line. A
  // trailing break leaves an indented empty continuation before the final line feed, so a\r\rb\r
  // becomes the lines a, four spaces, four spaces plus b, and four spaces.
  const struct {
    const char* message;
    const char* body;
  } cases[] = {
      {"a\rb", "a\n    b"},
      {"a\r\nb", "a\n    b"},
      {"a\n\rb", "a\n    \n    b"},
      {"a\r\rb\r", "a\n    \n    b\n    "},
      {"\r\n", "\n    "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileDiagnosticLog::formatLine(at, LogLevel::info, QStringLiteral("engine"), QString::fromUtf8(c.message)),
              QStringLiteral("2025-03-04 05:06:07.008 [INFO] engine: ") + QString::fromUtf8(c.body) + u'\n')
        << c.message;
  }
}

TEST_F(DiagnosticLogTest, LinesArriveInOneQueuedAppend) {
  log.info(QStringLiteral("engine"), QStringLiteral("one"));
  log.warn(QStringLiteral("engine"), QStringLiteral("two\nlines"));
  // `log` itself never touches the file.
  EXPECT_FALSE(QFile::exists(logPath("app.log")));
  // One flush appends both lines in call order, and the second line's break becomes a four-space
  // continuation.
  run(log.flush());
  EXPECT_EQ(readAll(logPath("app.log")),
            QByteArray("2025-01-01 00:00:00.007 [INFO] engine: one\n"
                       "2025-01-01 00:00:00.007 [WARN] engine: two\n    lines\n"));
  // A second flush adds the new line after what is already on disk.
  log.error(QStringLiteral("storage"), QStringLiteral("three"));
  run(log.flush());
  EXPECT_TRUE(readAll(logPath("app.log")).endsWith("[ERROR] storage: three\n"));
}

TEST_F(DiagnosticLogTest, LinesNotYetAppendedAreWrittenWhenTheLogEnds) {
  auto ending = std::make_unique<FileDiagnosticLog>(platform, scheduler);
  ending->info(QStringLiteral("engine"), QStringLiteral("connected"));
  run(ending->flush());
  ending->info(QStringLiteral("engine"), QStringLiteral("disconnected"));
  ending->info(QStringLiteral("app"), QStringLiteral("quit"));
  // Destroying the log writes the two lines that were never flushed, after the one already in the
  // file.
  ending.reset();
  EXPECT_EQ(readAll(logPath("app.log")),
            QByteArray("2025-01-01 00:00:00.007 [INFO] engine: connected\n"
                       "2025-01-01 00:00:00.007 [INFO] engine: disconnected\n"
                       "2025-01-01 00:00:00.007 [INFO] app: quit\n"));
}

TEST_F(DiagnosticLogTest, UsesTheLocalCalendar) {
  // An offset of plus eight hours turns the clock's 00:00:00.007 into 08:00:00.007 in the line's
  // timestamp.
  scheduler.setLocalTimeZone(QTimeZone(8 * 3600));
  log.info(QStringLiteral("clock"), QStringLiteral("x"));
  run(log.flush());
  EXPECT_TRUE(readAll(logPath("app.log")).startsWith("2025-01-01 08:00:00.007 [INFO] clock: x"));
}

TEST_F(DiagnosticLogTest, NoPlaceToWriteLosesLinesQuietly) {
  // The logging and flush calls swallow the directory failure, but screenText and exportLog pass
  // it on to the caller.
  platform.directoriesFail = true;
  EXPECT_NO_THROW(log.info(QStringLiteral("engine"), QStringLiteral("lost")));
  EXPECT_NO_THROW(run(log.flush()));
  EXPECT_THROW(run(log.screenText()), std::exception);
  EXPECT_THROW(run(log.exportLog(AppInfo{})), std::exception);
}

TEST_F(DiagnosticLogTest, TrimsPastTheLimitAtALineStart) {
  QDir().mkpath(platform.dirs.logs);
  QByteArray big;
  // Each line is seven zero-padded digits, 92 x bytes and a line feed, exactly 100 bytes, so the
  // loop stops at 6000 lines and 600000 bytes.
  for (int i = 0; big.size() < 600000; ++i) big += QByteArray::number(i).rightJustified(7, '0') + QByteArray(92, 'x') + '\n';
  writeAll(logPath("app.log"), big);
  log.info(QStringLiteral("engine"), QStringLiteral("after"));
  run(log.flush());
  const QByteArray trimmed = readAll(logPath("app.log"));
  EXPECT_LT(trimmed.size(), 262144);
  EXPECT_GT(trimmed.size(), 262144 - 200);
  // In big, every line except the first follows a line feed, so finding a line feed plus the first
  // 100 kept bytes shows that the kept part starts on a whole line that is not the first.
  EXPECT_TRUE(big.contains("\n" + trimmed.left(100)));  // starts where a line started
  EXPECT_TRUE(trimmed.endsWith("[INFO] engine: after\n"));

  // Without any line feed in the kept part, nothing is kept.
  writeAll(logPath("app.log"), QByteArray(600000, 'y'));
  log.info(QStringLiteral("engine"), QStringLiteral("z"));
  run(log.flush());
  // The file comes out empty, so even the line just logged is absent.
  EXPECT_EQ(readAll(logPath("app.log")), QByteArray());
}

TEST_F(DiagnosticLogTest, RotationPerConnection) {
  // With no app.log yet, rotation has nothing to move and creates no app.log.1.
  run(log.rotateForNewConnection());
  EXPECT_FALSE(QFile::exists(logPath("app.log.1")));

  writeAll(logPath("app.log.1"), "older\n");
  log.info(QStringLiteral("connection"), QStringLiteral("pending"));
  // The pending line reaches app.log before the move, so it ends app.log.1, and the move replaces
  // the older file instead of appending to it.
  run(log.rotateForNewConnection());
  EXPECT_FALSE(QFile::exists(logPath("app.log")));
  EXPECT_TRUE(readAll(logPath("app.log.1")).endsWith("connection: pending\n"));
  EXPECT_FALSE(readAll(logPath("app.log.1")).contains("older"));
}

TEST_F(DiagnosticLogTest, LatencyLogIsReplacedWhole) {
  run(log.writeLatencyLog(QStringLiteral("first report\n")));
  // Each call rewrites latency.log whole, so nothing of the first report remains.
  run(log.writeLatencyLog(QStringLiteral("second")));
  EXPECT_EQ(readAll(logPath("latency.log")), QByteArray("second"));
}

TEST_F(DiagnosticLogTest, ExportMasksHostsAndReplacesTheOldExport) {
  // An offset of minus five and a half hours turns the clock's midnight into 18:30:00 of the
  // previous day, and both the file name and the export time line show that.
  scheduler.setLocalTimeZone(QTimeZone(-(5 * 3600 + 30 * 60)));
  const QString exportDir = dir.filePath(QStringLiteral("cache/DiagnosticLog"));
  QDir().mkpath(exportDir);
  // This leftover file must be gone afterwards, as the entry list check shows.
  writeAll(exportDir + QStringLiteral("/old.txt"), "old");
  log.info(QStringLiteral("connection"), QStringLiteral("dial tcp4 secret.example:443: refused"));
  run(log.writeLatencyLog(QStringLiteral("TCP node.example:8443 120ms")));
  platform.kernel = QStringLiteral("lookup private.example on 1.1.1.1:53");
  platform.environment = {QStringLiteral("macOS 14"), QStringLiteral("内核子进程: /x")};

  // The AppInfo fields are version, build, engine version and system; the empty engine version
  // prints as the unknown word.
  const QString path = run(log.exportLog(AppInfo{QStringLiteral("0.2.0"), QStringLiteral("2"), QString(), QStringLiteral("macos")}));
  EXPECT_EQ(path, exportDir + QStringLiteral("/diagnostic-log-20241231-183000.txt"));
  EXPECT_EQ(QDir(exportDir).entryList(QDir::Files), QStringList{QStringLiteral("diagnostic-log-20241231-183000.txt")});
  // The export reads the engine log once with an 8388608-byte limit, where the screen text asks
  // for 65536.
  EXPECT_EQ(platform.kernelLogRequests, QList<int>{8388608});
  const QString text = QString::fromUtf8(readAll(path));
  const QString expectedHead = QStringLiteral(
      "Movaro 沐岚 诊断日志\n"
      "导出时间：2024-12-31 18:30:00 -05:30\n"
      "App 版本：0.2.0 (2)\n"
      "内核：未知\n"
      "系统：macos\n"
      "环境：\nmacOS 14\n内核子进程: /x\n"
      "\n★ 这份文件可能包含你的线路地址与服务器域名，发送前请自行查阅。\n\n\n"
      "==== App（app.log） ====\n");
  EXPECT_TRUE(text.startsWith(expectedHead)) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("connection: dial tcp4 〈已隐去〉:443: refused\n")));
  EXPECT_TRUE(text.contains(QStringLiteral(
      "==== App·上一次（app.log.1） ====\n(空：这一份日志不存在或者还没有内容)\n\n==== 内核 ====\nlookup 〈已隐去〉 on 1.1.1.1:53\n\n"
      "==== 崩溃 ====\n(空：这一份日志不存在或者还没有内容)\n\n==== 测速（latency.log） ====\nTCP 〈已隐去〉:8443 120ms\n")));
  EXPECT_TRUE(text.endsWith(QStringLiteral("120ms\n")));
  // No host survives masking in any section, engine and latency included.
  EXPECT_FALSE(text.contains(QStringLiteral("example")));
  // The log file itself keeps the host.
  EXPECT_TRUE(readAll(logPath("app.log")).contains("secret.example"));
}

TEST_F(DiagnosticLogTest, ExportSurvivesFailingPlatformSources) {
  platform.kernelFails = true;
  platform.environmentFails = true;
  // An empty build drops the parenthesised build number, and a failing environment report removes
  // the environment lines without failing the export.
  const QString text = QString::fromUtf8(readAll(run(log.exportLog(AppInfo{QStringLiteral("0.2.0"), QString(), QStringLiteral("1.9"), QString()}))));
  // A zero offset prints as Z.
  EXPECT_TRUE(text.contains(QStringLiteral("导出时间：2025-01-01 00:00:00 Z\nApp 版本：0.2.0\n内核：1.9\n系统：未知\n\n★")));
  EXPECT_TRUE(text.contains(QStringLiteral("==== 内核 ====\n(空：这一份日志不存在或者还没有内容)")));
}

TEST_F(DiagnosticLogTest, ScreenTextShowsMaskedTails) {
  // With nothing on disk and empty platform answers, each of the five sections shows only the
  // short empty marker.
  const QString empty = run(log.screenText());
  EXPECT_EQ(empty, QStringLiteral("==== App ====\n(空)\n\n==== App·上一次 ====\n(空)\n\n==== 内核 ====\n(空)\n\n"
                                  "==== 崩溃 ====\n(空)\n\n==== 测速 ====\n(空)"));
  EXPECT_TRUE(FileDiagnosticLog::isTextEffectivelyEmpty(empty));
  EXPECT_EQ(platform.kernelLogRequests, QList<int>{65536});

  QDir().mkpath(platform.dirs.logs);
  QByteArray previous;
  for (int i = 1; i <= 50; ++i) previous += "line " + QByteArray::number(i) + "\n";
  writeAll(logPath("app.log.1"), previous);
  // A file that holds only a line feed shows as empty.
  writeAll(logPath("latency.log"), "\n");
  platform.crash = QStringLiteral("UDP host.example:53");
  const QString text = run(log.screenText());
  EXPECT_TRUE(text.contains(QStringLiteral("==== App·上一次 ====\nline 21\n")));
  EXPECT_FALSE(text.contains(QStringLiteral("line 20\n")));
  EXPECT_TRUE(text.contains(QStringLiteral("line 50\n\n==== 内核 ====")));
  EXPECT_TRUE(text.contains(QStringLiteral("==== 崩溃 ====\nUDP 〈已隐去〉:53")));
  EXPECT_TRUE(text.endsWith(QStringLiteral("==== 测速 ====\n(空)")));
  EXPECT_FALSE(FileDiagnosticLog::isTextEffectivelyEmpty(text));
}

TEST(FileDiagnosticLogEmptiness, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"", true}, {"==== x ====\n  (空)  \n\n", true}, {"  ====y", true}, {"(空) ", true}, {"(空)x", false}, {"a", false}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(FileDiagnosticLog::isTextEffectivelyEmpty(QString::fromUtf8(text)), expected) << text;
  }
}

TEST(NoFileHandoff, AlwaysRefuses) {
  // The handoff is expected to throw a FileHandoffException, so reaching FAIL means nothing was
  // thrown.
  NoFileHandoff handoff;
  try {
    test_support::runUntilDone(handoff.handOff(QStringLiteral("/tmp/x.txt")));
    FAIL() << "expected a refusal";
  } catch (const FileHandoffException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("这个平台还不能导出文件；可以用「复制日志」。"));
    EXPECT_EQ(e.detail(), std::nullopt);
  }
}

}  // namespace
}  // namespace movaro
