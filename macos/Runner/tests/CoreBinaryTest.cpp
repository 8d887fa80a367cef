// Preparing the engine executable with real extended attributes, marked by macsim's xattr as a
// download would be.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "CoreBinary.h"
#include "RecordingLog.h"
#include "bundle_id.h"

namespace movaro::runner {
namespace {

using testing::RecordingLog;

// Returns the stat of a path, recording a non-fatal failure when stat fails, in which case the
// zeroed struct comes back.
struct stat statOf(const QString& path) {
  struct stat st{};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  return st;
}

// Each test gets a fresh temporary tree shaped like an app bundle plus a home folder. bundled is
// the packaged engine, copyDir the per-user folder a marked engine is copied into, and copy the
// file inside it.
class CoreBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    QDir().mkpath(dir.filePath("Movaro.app/Contents/Resources/helper"));
    bundled = dir.filePath("Movaro.app/Contents/Resources/helper/movaro-core");
    copyDir = dir.filePath("home/Library/Application Support/com.movaro.mobileclient.mac/bin");
    copy = copyDir + QStringLiteral("/movaro-core");
    // Every test starts from an executable, unmarked shell script.
    writeEngine("#!/bin/sh\necho engine\n");
  }
  void writeEngine(const QByteArray& bytes) {
    QFile f(bundled);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    // Mode 0755 makes the packaged file executable, which runnablePath needs before it returns any
    // path.
    ASSERT_EQ(::chmod(QFile::encodeName(bundled).constData(), 0755), 0);
  }
  // Sets the quarantine attribute through the xattr tool under MACSIM_DIR, with MACSIM_ROOT
  // pointing at this test's tree. It waits up to 30 s, then checks that hasQuarantine sees the
  // mark, so later assertions start from a truly marked file.
  void markAsDownloaded(const QString& path) {
    QProcess xattr;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MACSIM_ROOT"), dir.path());
    xattr.setProcessEnvironment(env);
    xattr.start(QStringLiteral(MACSIM_DIR "/xattr"),
                {QStringLiteral("-w"), QStringLiteral("com.apple.quarantine"), QStringLiteral("0083;675a1c2b;Safari;"), path});
    ASSERT_TRUE(xattr.waitForFinished(30000));
    ASSERT_EQ(xattr.exitCode(), 0) << xattr.readAllStandardError().toStdString();
    ASSERT_TRUE(CoreBinary::hasQuarantine(path));
  }

  // Created under /tmp from a fixed template and removed with everything in it when the fixture is
  // destroyed.
  QTemporaryDir dir{QStringLiteral("/tmp/mcb-XXXXXX")};
  QString bundled, copyDir, copy;
  RecordingLog log;
};

// A file without execute bits, a missing file and a directory all give no path, even when marked,
// and none of them creates the copy folder or logs anything.
TEST_F(CoreBinaryTest, NoExecutableGivesNoneAndCreatesNothing) {
  ASSERT_EQ(::chmod(QFile::encodeName(bundled).constData(), 0644), 0);
  markAsDownloaded(bundled);
  EXPECT_EQ(CoreBinary::runnablePath(bundled, copyDir, log), std::nullopt);
  ASSERT_TRUE(QFile::remove(bundled));
  EXPECT_EQ(CoreBinary::runnablePath(bundled, copyDir, log), std::nullopt);
  QDir().mkpath(bundled);
  EXPECT_EQ(CoreBinary::runnablePath(bundled, copyDir, log), std::nullopt) << "a directory";
  EXPECT_FALSE(QFileInfo::exists(copyDir));
  EXPECT_TRUE(log.lines().isEmpty());
}

// Without the quarantine mark the packaged path is used as is and no copy folder appears.
TEST_F(CoreBinaryTest, AnUnmarkedEngineRunsInPlace) {
  EXPECT_EQ(CoreBinary::runnablePath(bundled, copyDir, log), bundled);
  EXPECT_FALSE(QFileInfo::exists(copyDir));
}

TEST_F(CoreBinaryTest, AMarkedEngineRunsFromAnUnmarkedCopyThatLaterCallsReuse) {
  markAsDownloaded(bundled);
  ASSERT_EQ(CoreBinary::runnablePath(bundled, copyDir, log), copy);
  // The new folders get mode 0700 and the copy 0755; the copy has no mark, its bytes match, and
  // sameFile treats it as the packaged file.
  EXPECT_EQ(statOf(copyDir).st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(dir.filePath("home/Library")).st_mode & 07777, 0700u) << "made on the way";
  const auto first = statOf(copy);
  EXPECT_EQ(first.st_mode & 07777, 0755u);
  EXPECT_FALSE(CoreBinary::hasQuarantine(copy));
  EXPECT_TRUE(CoreBinary::hasQuarantine(bundled)) << "the packaged file is left alone";
  QFile f(copy);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("#!/bin/sh\necho engine\n"));
  EXPECT_TRUE(CoreBinary::sameFile(bundled, copy));

  // Lowering the copy's mode shows that a reuse restores 0755 without rewriting the file: same
  // inode and same modification time down to the nanosecond.
  ASSERT_EQ(::chmod(QFile::encodeName(copy).constData(), 0700), 0);
  ASSERT_EQ(CoreBinary::runnablePath(bundled, copyDir, log), copy);
  const auto second = statOf(copy);
  EXPECT_EQ(second.st_ino, first.st_ino) << "not copied again";
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(second.st_mode & 07777, 0755u);

  // A rewritten packaged file no longer matches the copy, so the next call replaces the copy with
  // the new bytes, again without the mark.
  writeEngine("#!/bin/sh\necho a newer engine\n");
  markAsDownloaded(bundled);
  ASSERT_EQ(CoreBinary::runnablePath(bundled, copyDir, log), copy);
  QFile replaced(copy);
  ASSERT_TRUE(replaced.open(QIODevice::ReadOnly));
  EXPECT_EQ(replaced.readAll(), QByteArray("#!/bin/sh\necho a newer engine\n"));
  EXPECT_FALSE(CoreBinary::hasQuarantine(copy));
  EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(CoreBinaryTest, ABlockedCopyDirectoryFallsBackToStrippingInPlace) {
  markAsDownloaded(bundled);
  QDir().mkpath(dir.filePath("home/Library/Application Support"));
  // A plain file where the bundle-id folder should be makes creating the copy folder fail. The
  // engine is then unmarked in place, and one log line carries the mkdir error between its fixed
  // start and end.
  QFile blocker(dir.filePath("home/Library/Application Support/" MOVARO_BUNDLE_ID));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();

  EXPECT_EQ(CoreBinary::runnablePath(bundled, copyDir, log), bundled);
  EXPECT_FALSE(CoreBinary::hasQuarantine(bundled));
  ASSERT_EQ(log.lines().size(), 1);
  EXPECT_TRUE(log.lines()[0].startsWith(QStringLiteral("[Movaro] 拷内核副本失败(mkdir "))) << log.lines()[0].toStdString();
  EXPECT_TRUE(log.lines()[0].endsWith(QStringLiteral("),退回就地去隔离标记")));
}

TEST_F(CoreBinaryTest, WhenNeitherWorksBothLinesAndThePackagedPath) {
  // A link to a marked engine: the test follows it, the removal does not.
  const auto target = dir.filePath("engine-real");
  ASSERT_TRUE(QFile::rename(bundled, target));
  ASSERT_TRUE(QFile::link(target, bundled));
  markAsDownloaded(target);
  EXPECT_TRUE(CoreBinary::hasQuarantine(bundled));
  QDir().mkpath(dir.filePath("home/Library/Application Support"));
  QFile blocker(dir.filePath("home/Library/Application Support/" MOVARO_BUNDLE_ID));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();

  EXPECT_EQ(CoreBinary::runnablePath(bundled, copyDir, log), bundled);
  ASSERT_EQ(log.lines().size(), 2);
  EXPECT_TRUE(log.lines()[1].startsWith(QStringLiteral("[Movaro] 内核的隔离标记去不掉(errno ")));
  EXPECT_TRUE(log.lines()[1].endsWith(QStringLiteral("),子进程可能被系统拦下")));
  EXPECT_TRUE(CoreBinary::hasQuarantine(target));
}

// sameFile needs both files readable, the same size and the same modification time. Equal 5 ns
// stamps match, while moving one file's stamps to 6 ns breaks the match; utimensat sets both the
// access and modification times here.
TEST(CoreBinarySameFile, SizeAndTimeDecide) {
  QTemporaryDir dir;
  const auto a = dir.filePath("a"), b = dir.filePath("b");
  EXPECT_FALSE(CoreBinary::sameFile(a, b)) << "unreadable";
  for (const auto& p : {a, b}) {
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("same");
  }
  const timespec t[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(a).constData(), t, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(b).constData(), t, 0), 0);
  EXPECT_TRUE(CoreBinary::sameFile(a, b));
  const timespec later[2] = {{1700000000, 6}, {1700000000, 6}};
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(b).constData(), later, 0), 0);
  EXPECT_FALSE(CoreBinary::sameFile(a, b));
}

}  // namespace
}  // namespace movaro::runner
