/*
 * Tests how DesktopFileHandoff moves an exported diagnostics file into the folder the tray channel
 * names as Downloads. The folder path and the reveal result come from the scripted peer, while
 * ScriptedFiles does real file work in a temporary directory and can inject an error number or
 * pretend a name was taken between the free-name check and the copy. A save picks the first free
 * name of the form name (n).ext, copies to it without overwriting, removes the source and asks the
 * native side to reveal the copy; failures carry a sentence for the user and an os error detail.
 */
#include "platform/desktop/desktop_file_handoff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "adapter_fixture.h"
#include "platform/desktop/desktop_bridge.h"
#include "printers.h"

namespace movaro {
namespace {

using channels::Value;
using test_support::PeerAnswer;
using test_support::runUntilDone;

QString t(const char* text) {
  return QString::fromUtf8(text);
}

// Real file work, except that the copy can be made to fail with a chosen error number, or to
// find chosen targets taken.
class ScriptedFiles : public HandoffFileOperations {
 public:
  // Records every target before deciding, so refused attempts also show in copies; results are
  // error numbers as the real operation returns them.
  int copyToNewFile(const QString& source, const QString& target) override {
    copies.append(target);
    if (takenMeanwhile.contains(target)) return EEXIST;
    if (copyError != 0) return copyError;
    return HandoffFileOperations::copyToNewFile(source, target);
  }
  int copyError = 0;
  QStringList takenMeanwhile;
  QStringList copies;
};

class HandoffTest : public ::testing::Test {
 protected:
  // Downloads is only a path here; only touch creates the folder, so a save in a fresh test must
  // make it itself.
  HandoffTest() {
    downloads = root.filePath(t("Users/u/Downloads"));
    exported = root.filePath(t("diag.log.txt"));
    QFile file(exported);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("masked diagnostics\n");
    file.close();
    peer.script("bridge/tray", "downloadsDirectory", PeerAnswer::ok(downloads.toStdString()));
    peer.script("bridge/tray", "revealFile", PeerAnswer::ok(true));
  }

  FileHandoffResult handOff() { return runUntilDone(handoff.handOff(exported), fake); }
  // Returns the raised exception, or records a test failure and returns an empty exception so the
  // caller's checks still run.
  FileHandoffException failure() {
    try {
      handOff();
    } catch (const FileHandoffException& error) {
      return error;
    }
    ADD_FAILURE() << "no FileHandoffException";
    return FileHandoffException(QString());
  }
  // Creates an empty file in Downloads, making the folder when needed, to mark a name as taken.
  void touch(const QString& name) {
    QDir().mkpath(downloads);
    QFile file(QDir(downloads).filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  }

  QTemporaryDir root;
  QString downloads;
  QString exported;
  channels::MessengerPair pair;
  FakeScheduler fake;
  test_support::ScriptedPeer peer{pair.native(), {"bridge/tray"}};
  std::shared_ptr<ScriptedFiles> files = std::make_shared<ScriptedFiles>();
  DesktopFileHandoff handoff{std::make_shared<DesktopBridge>(pair.app()), files};
};

// The plain name and (2) to (5) are taken, so the next free name is (6).
TEST_F(HandoffTest, SavesUnderTheNextFreeNameAndReveals) {
  touch(t("diag.log.txt"));
  for (int n = 2; n <= 5; ++n) touch(t("diag.log (") + QString::number(n) + t(").txt"));
  const FileHandoffResult result = handOff();
  const QString target = QDir(downloads).filePath(t("diag.log (6).txt"));
  EXPECT_EQ(result, FileHandoffResult::saved(target, true));
  QFile saved(target);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), QByteArray("masked diagnostics\n"));
  // A successful save leaves no source file behind.
  EXPECT_FALSE(QFile::exists(exported));
  EXPECT_EQ(peer.callsOf("revealFile").at(0).call.arguments, (Value{{"path", target.toStdString()}}));
}

// Downloads does not exist yet, so the plain name is free; a failed reveal still counts as saved,
// only with false.
TEST_F(HandoffTest, CreatesTheFolderAndReportsAFailedReveal) {
  peer.script("bridge/tray", "revealFile", PeerAnswer::error("x", "y"));
  const FileHandoffResult result = handOff();
  EXPECT_EQ(result, FileHandoffResult::saved(QDir(downloads).filePath(t("diag.log.txt")), false));
}

// With 99 names taken the handoff gives up before any copy, and the source stays.
TEST_F(HandoffTest, NinetyNineCopiesAreTheLimit) {
  touch(t("diag.log.txt"));
  for (int n = 2; n <= 99; ++n) touch(t("diag.log (") + QString::number(n) + t(").txt"));
  const FileHandoffException error = failure();
  EXPECT_EQ(error.message(), t("没能存进「下载」文件夹（同名的文件已有 99 份）。"));
  EXPECT_TRUE(QFile::exists(exported));
  EXPECT_TRUE(files->copies.isEmpty());
}

// A dangling link at the plain name counts as taken although QFile::exists is false for it; (2)
// looks free to freeTarget but the copy refuses it with EEXIST, so the save moves on to (3).
TEST_F(HandoffTest, NeverOverwritesALinkOrANameTakenMeanwhile) {
  QDir().mkpath(downloads);
  ASSERT_EQ(::symlink("/nonexistent/target",
                      QFile::encodeName(QDir(downloads).filePath(t("diag.log.txt"))).constData()),
            0);
  files->takenMeanwhile = {QDir(downloads).filePath(t("diag.log (2).txt"))};
  EXPECT_EQ(DesktopFileHandoff::freeTarget(downloads, t("diag.log.txt")),
            QDir(downloads).filePath(t("diag.log (2).txt")));
  const FileHandoffResult result = handOff();
  EXPECT_EQ(result.savedPath, QDir(downloads).filePath(t("diag.log (3).txt")));
  EXPECT_TRUE(QFileInfo(QDir(downloads).filePath(t("diag.log.txt"))).isSymLink());
}

// Each error number maps to its sentence; the detail quotes the number and the system's strerror
// text, and the source is kept.
TEST_F(HandoffTest, ErrorNumbersGiveTheirMessagesAndHints) {
  struct Case {
    int error;
    QString message;
  };
  const std::vector<Case> cases = {
      {EPERM, t("没能存进「下载」文件夹（没有访问权限）。可以在「系统设置 › 隐私与安全性 › "
                "文件和文件夹」里允许沐岚访问「下载」文件夹。")},
      {EIO, t("没能存进「下载」文件夹。")},
      {ENOSPC, t("没能存进「下载」文件夹（磁盘空间不够）。")},
      {EDQUOT, t("没能存进「下载」文件夹（磁盘空间不够）。")},
      {EACCES, t("没能存进「下载」文件夹（没有写入权限）。")},
      {EROFS, t("没能存进「下载」文件夹（磁盘是只读的）。")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    files->copyError = c.error;
    const FileHandoffException error = failure();
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.detail(), t("os error ") + QString::number(c.error) + t(": ") +
                                  QString::fromLocal8Bit(std::strerror(c.error)));
    EXPECT_TRUE(QFile::exists(exported));
  }
  // Error 0 carries no detail.
  EXPECT_EQ(DesktopFileHandoff::saveFailure(0).detail(), std::nullopt);
}

// The real copy removes a target it created when the copy fails, and never writes into a file that
// already exists.
TEST_F(HandoffTest, AFailedCopyLeavesNoPartialTarget) {
  HandoffFileOperations real;
  const QString target = root.filePath(t("copy.txt"));
  // A directory opens for reading but cannot be read: the copy fails after creating its target.
  EXPECT_EQ(real.copyToNewFile(root.path(), target), EISDIR);
  EXPECT_FALSE(QFile::exists(target));
  QFile taken(target);
  ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
  taken.write("keep");
  taken.close();
  EXPECT_EQ(real.copyToNewFile(exported, target), EEXIST);
  ASSERT_TRUE(taken.open(QIODevice::ReadOnly));
  EXPECT_EQ(taken.readAll(), QByteArray("keep"));
}

// Blank, null, numeric, unimplemented, garbage and error answers for the folder all give the same
// sentence.
TEST_F(HandoffTest, MissingFileOrFolderHaveTheirOwnMessages) {
  for (const PeerAnswer& none :
       {PeerAnswer::ok("   "), PeerAnswer::ok(nullptr), PeerAnswer::ok(3), PeerAnswer::notImplemented(),
        PeerAnswer::garbage(), PeerAnswer::error("x", "y")}) {
    SCOPED_TRACE(none.describe());
    peer.script("bridge/tray", "downloadsDirectory", none);
    EXPECT_EQ(failure().message(), t("找不到「下载」文件夹，没能保存；可以用「复制日志」。"));
  }
  // With the folder known but the source gone, a different sentence is raised.
  QFile::remove(exported);
  EXPECT_EQ(failure().message(), t("导出的文件不见了，请再导出一次。"));
  // A leading dot is not an extension, so the number goes at the end; with several dots it goes
  // before the last extension only.
  EXPECT_EQ(DesktopFileHandoff::candidateName(t(".hidden"), 2), t(".hidden (2)"));
  EXPECT_EQ(DesktopFileHandoff::candidateName(t("a.tar.gz"), 3), t("a.tar (3).gz"));
}

}  // namespace
}  // namespace movaro
