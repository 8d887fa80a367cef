/*
 * Tests HelperClient::tail and readKernelLog on files built from ten-byte numbered lines, with
 * byte positions worked out from line numbers. tail(path, n) reads the last n bytes, or the last
 * 1024 when n is smaller. When the read starts mid-file, it drops the cut first line. It decodes
 * bytes as UTF-8 with replacement characters and returns nullopt for anything that is not a
 * regular file. readKernelLog hands the same kind of tail to a callback, and an empty string when
 * no kernel log exists.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <QFile>
#include <gtest/gtest.h>

#include "HelperTestSupport.h"

namespace movaro::runner::testing {
namespace {

QString write(const QTemporaryDir& dir, const char* name, const QByteArray& bytes) {
  const auto path = dir.filePath(QLatin1String(name));
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
  return path;
}

// Lines "line 0001\n"... of ten bytes each.
QByteArray numberedLines(int count) {
  QByteArray out;
  for (int i = 1; i <= count; ++i) out += QStringLiteral("line %1\n").arg(i, 4, 10, QChar(u'0')).toUtf8();
  return out;
}

TEST(HelperLogTail, ReadsTheEndWithoutAPartialFirstLine) {
  QTemporaryDir dir;
  // 5000 bytes; a byte count under 1024 reads the last 1024, which start inside line 398.
  const auto path = write(dir, "five-k.log", numberedLines(500));
  const auto text = HelperClient::tail(path, 100);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->startsWith(QStringLiteral("line 0399\n"))) << text->left(20).toStdString();
  EXPECT_TRUE(text->endsWith(QStringLiteral("line 0500\n")));
  EXPECT_EQ(text->size(), 1020);
}

TEST(HelperLogTail, ShortFilesAndLongLines) {
  QTemporaryDir dir;
  const auto whole = numberedLines(50);
  // A file shorter than the count comes back whole.
  EXPECT_EQ(HelperClient::tail(write(dir, "short.log", whole), 4096), QString::fromUtf8(whole));
  // The 4096-byte file starts with a cut line (" 0001\n"), yet it comes back whole, cut first line
  // included, because the read begins at the file's start.
  EXPECT_EQ(HelperClient::tail(write(dir, "exact.log", numberedLines(410).right(4096)), 4096),
            QString::fromUtf8(numberedLines(410).right(4096)));
  const QByteArray oneLine(5000, 'x');
  // With no line break in the window, all 1024 bytes are kept.
  EXPECT_EQ(HelperClient::tail(write(dir, "one-line.log", oneLine), 1024), QString(1024, u'x'));
  // Each invalid byte becomes U+FFFD.
  EXPECT_EQ(HelperClient::tail(write(dir, "bad-utf8.log", "ok \xff\xfe end"), 1024), QStringLiteral("ok \uFFFD\uFFFD end"));
}

TEST(HelperLogTail, OnlyRegularFilesAreRead) {
  QTemporaryDir dir;
  EXPECT_EQ(HelperClient::tail(dir.filePath(QStringLiteral("missing.log")), 1024), std::nullopt);
  // A directory yields nullopt, as a missing file does.
  EXPECT_EQ(HelperClient::tail(dir.path(), 1024), std::nullopt);
  // A FIFO would block a plain open until a writer comes.
  const auto fifo = dir.filePath(QStringLiteral("fifo.log"));
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0644), 0);
  EXPECT_EQ(HelperClient::tail(fifo, 1024), std::nullopt);
}

TEST(HelperLogTail, KernelLogForApp) {
  ClientRig rig;
  std::optional<QString> got;
  // No kernel log exists yet, so the callback receives an empty string.
  rig.client->readKernelLog(1024, [&](QString text) { got = text; });
  ASSERT_TRUE(spinUntil([&] { return got.has_value(); }));
  EXPECT_EQ(got, QString());

  QFile log(rig.client->brand().kernelLogPath());
  ASSERT_TRUE(log.open(QIODevice::WriteOnly));
  log.write(numberedLines(500));
  log.close();
  got.reset();
  rig.client->readKernelLog(1995, [&](QString text) { got = text; });
  ASSERT_TRUE(spinUntil([&] { return got.has_value(); }));
  EXPECT_TRUE(got->startsWith(QStringLiteral("line 0302\n")));
  EXPECT_TRUE(got->endsWith(QStringLiteral("line 0500\n")));
}

}  // namespace
}  // namespace movaro::runner::testing
