/*
 * Runs the update downloader against a scripted transport and a fake scheduler, so the test
 * decides every request, pause and response chunk, and nothing touches a real network or really
 * waits. Each test sets transport.answer to turn a request (URL, headers, optional resume offset)
 * into a chunked response. It then calls download() or failureOf() and checks the recorded calls,
 * the progress values, the files left in the temporary directory and the log lines. The fixture's
 * release describes the one-million-byte pattern content with its real SHA-256, so only a
 * complete, unaltered body verifies.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/async/fake_scheduler.h"
#include "core/update/update_downloader.h"
#include "scripted_download_transport.h"
#include "storage/recording_log.h"
#include "support/run_until_done.h"
#include "update_test_support.h"

namespace movaro {
namespace {

using update_test::chunked;
using update_test::ScriptedResponse;
using update_test::ScriptedTransport;

class ScriptedDownloadTest : public testing::Test {
 protected:
  ScriptedDownloadTest() {
    release.key = QStringLiteral("macos");
    // The blank in this version becomes an underscore in the package file name, as packagePath()
    // shows.
    release.version = QStringLiteral("1.2.0 beta");
    release.build = 7;
    release.size = content.size();
    release.sha256 = update_test::sha256Hex(content);
    // Two URLs let the retry tests watch the downloader move from the first host to the second
    // after three failures on the first.
    release.urls = {QUrl(QStringLiteral("https://a.test/pkg.zip?sig=1")), QUrl(QStringLiteral("https://b.test/pkg.zip"))};
  }

  QString directory() const { return dir.filePath(QStringLiteral("update")); }
  // The name is key, version and build joined by hyphens, plus the extension passed to download().
  QString packagePath() const { return directory() + QStringLiteral("/macos-1.2.0_beta-7.zip"); }
  // Partial bytes live beside the package under a .part suffix; tests seed this file to exercise
  // resuming and expect it gone once the package is verified.
  QString partPath() const { return packagePath() + QStringLiteral(".part"); }

  // ASSERT_TRUE inside a void helper returns only from the helper, so the calling test carries on
  // with the file missing.
  void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  }

  // runUntilDone advances the fake scheduler until the asynchronous result is ready, so retry
  // pauses pass in simulated time; progress keeps only each report's received count.
  VerifiedPackage download(CancelToken token = {}) {
    return test_support::runUntilDone(
        downloader.download(release, token, directory(), QStringLiteral(".zip"),
                            [this](DownloadProgress p) { progress.append(p.received); }),
        fake);
  }

  // If the download succeeds instead, the test is marked failed and a placeholder network failure
  // with empty detail is returned, so callers still have a value to compare.
  UpdateDownloadException failureOf(CancelToken token = {}) {
    try {
      download(token);
    } catch (const UpdateDownloadException& e) {
      return e;
    }
    ADD_FAILURE() << "the download succeeded";
    return UpdateDownloadException(UpdateDownloadFailure::network, QString());
  }

  // One million bytes: with 65,536-byte chunks that is 15 full chunks (983,040 bytes) plus 16,960.
  QByteArray content = update_test::patternBytes(1000000);
  UpdateRelease release;
  QTemporaryDir dir;
  FakeScheduler fake;
  ScriptedTransport transport;
  testing_fakes::RecordingLog log;
  // Declared after transport, fake and log, so those are constructed before the downloader that
  // takes them; the string here is what the test expects as the User-Agent header.
  DefaultUpdateDownloader downloader{transport, fake, QStringLiteral("Movaro/1.2.0"), log};
  QList<qint64> progress;
};

TEST_F(ScriptedDownloadTest, ReportsProgressEveryQuarterMebibyteAndAtTheEnd) {
  transport.answer = [&](const ScriptedTransport::Call&) { return chunked(200, content, 65536); };
  const VerifiedPackage package = download();
  // Four chunks make 262,144 bytes, a quarter mebibyte, giving reports at 262,144, 524,288 and
  // 786,432. The next step, 1,048,576, lies past the end, so the final 1,000,000 is reported
  // separately.
  EXPECT_EQ(progress, (QList<qint64>{4 * 65536, 8 * 65536, 12 * 65536, 1000000}));
  EXPECT_EQ(package, (VerifiedPackage{packagePath(), QStringLiteral("macos"), QStringLiteral("1.2.0 beta"), 7, 1000000}));
  EXPECT_FALSE(QFile::exists(partPath()));
  ASSERT_EQ(transport.calls.size(), 1);
  const auto& headers = transport.calls.first().headers;
  EXPECT_EQ(headers.value(QStringLiteral("User-Agent")), QStringLiteral("Movaro/1.2.0"));
  // Identity encoding asks for the body uncompressed, so byte counts and the hash cover the
  // package bytes themselves.
  EXPECT_EQ(headers.value(QStringLiteral("Accept-Encoding")), QStringLiteral("identity"));
  // A fresh download with no part file sends no resume offset.
  EXPECT_EQ(transport.calls.first().offset, std::nullopt);
  EXPECT_EQ(log.messages(LogLevel::info),
            QStringList{QStringLiteral("downloaded macos 1.2.0 beta+7 (1000000 bytes, sha256 ok)")});
}

TEST_F(ScriptedDownloadTest, AVerifiedPackageOnDiskIsTakenWithoutARequest) {
  writeFile(packagePath(), content);
  const VerifiedPackage package = download();
  EXPECT_EQ(package.path, packagePath());
  // A package on disk that already matches gets a single full-size progress report and no
  // transport call.
  EXPECT_EQ(progress, QList<qint64>{1000000});
  EXPECT_TRUE(transport.calls.isEmpty());
}

TEST_F(ScriptedDownloadTest, ExistingChecksAgainAndDeletesWhatFailsTheCheck) {
  QByteArray corrupt = content;
  // Flipping one bit keeps the size at 1,000,000, so only the hash check can catch it.
  corrupt[5] = static_cast<char>(corrupt[5] ^ 1);
  writeFile(packagePath(), corrupt);
  // existing() only checks: a file that fails verification yields nullopt and is removed, and
  // rewriting good bytes then shows the same path is accepted.
  EXPECT_EQ(test_support::runUntilDone(downloader.existing(release, directory(), QStringLiteral(".zip"))), std::nullopt);
  EXPECT_FALSE(QFile::exists(packagePath()));
  writeFile(packagePath(), content);
  EXPECT_TRUE(test_support::runUntilDone(downloader.existing(release, directory(), QStringLiteral(".zip"))).has_value());
}

TEST_F(ScriptedDownloadTest, APartFileLongerThanThePackageStartsOverAndOneOfFullLengthIsOnlyVerified) {
  // At 1,000,007 bytes the part file is longer than release.size, so it cannot be a prefix of the
  // package, and the download restarts without an offset.
  writeFile(partPath(), content + "surplus");
  transport.answer = [&](const ScriptedTransport::Call&) { return chunked(200, content, 65536); };
  download();
  EXPECT_EQ(transport.calls.first().offset, std::nullopt);

  // A part file of the full length but wrong content: no request in the first pass, then a
  // second pass from zero.
  QFile::remove(packagePath());
  // The first download left a verified package, which would otherwise be taken without any
  // request; removing it makes this pass depend on the part file alone.
  QByteArray wrong = content;
  wrong[0] = static_cast<char>(wrong[0] ^ 1);
  writeFile(partPath(), wrong);
  // Clearing the recorded calls makes the count below cover only this second download.
  transport.calls.clear();
  download();
  ASSERT_EQ(transport.calls.size(), 1);
  EXPECT_EQ(transport.calls.first().offset, std::nullopt);
  EXPECT_EQ(log.messages(LogLevel::warn),
            QStringList{QStringLiteral("downloaded file failed verification (round 1); deleting")});
}

TEST_F(ScriptedDownloadTest, ResumesWithARangeAndChecksWhereTheServerStarts) {
  // Seeding 1,000 bytes makes the first request resume at offset 1000.
  writeFile(partPath(), content.left(1000));
  struct Case {
    const char* name;
    QHash<QString, QString> headers;
    QString detail;
  };
  // Each case answers the ranged request with 206 but a content-range that does not start at 1000.
  // One starts at 0; the other omits the header, which the detail shows as -1.
  const std::vector<Case> cases = {
      {"range from zero", {{QStringLiteral("content-range"), QStringLiteral("bytes 0-999999/1000000")}},
       QStringLiteral("content-range mismatch (0 != 1000)")},
      {"no content-range", {}, QStringLiteral("content-range mismatch (-1 != 1000)")},
  };
  for (const Case& c : cases) {
    writeFile(partPath(), content.left(1000));
    transport.calls.clear();
    // A single URL keeps both attempts on one host, so the two offsets can be compared in order.
    release.urls = {QUrl(QStringLiteral("https://a.test/pkg.zip"))};
    // The first answer starts at the wrong place; the part file is then gone and the next
    // attempt asks for everything.
    transport.answer = [&](const ScriptedTransport::Call& call) {
      if (call.offset) return chunked(206, content, 65536, c.headers);
      return chunked(200, content, 65536);
    };
    download();
    ASSERT_EQ(transport.calls.size(), 2) << c.name;
    EXPECT_EQ(transport.calls[0].offset, 1000) << c.name;
    EXPECT_EQ(transport.calls[1].offset, std::nullopt) << c.name;
    // Removes the package this case completed, so the next case is not satisfied from disk.
    QFile::remove(packagePath());
  }
  // Every attempt refused: the lines carry the details in order.
  writeFile(partPath(), content.left(1000));
  // Every answer claims to start at byte 5. The first attempt expects 1000 from the part file.
  // After that mismatch the part file is gone, so the second expects 0.
  transport.answer = [&](const ScriptedTransport::Call& call) {
    return chunked(206, content.mid(call.offset.value_or(0)), 65536,
                   {{QStringLiteral("content-range"), QStringLiteral("bytes 5-999999/1000000")}});
  };
  const UpdateDownloadException failure = failureOf();
  EXPECT_EQ(failure.failure(), UpdateDownloadFailure::network);
  // Only the prefix is compared because later attempts append further entries, each written as
  // URL, #attempt, reason and joined by semicolons.
  EXPECT_TRUE(failure.detail().startsWith(QStringLiteral("https://a.test/pkg.zip #1: content-range mismatch (5 != 1000); "
                                                   "https://a.test/pkg.zip #2: content-range mismatch (5 != 0)")))
      << failure.detail().toStdString();
}

TEST_F(ScriptedDownloadTest, TriesEachUrlThreeTimesWithPausesAndListsEveryAttempt) {
  QList<std::int64_t> times;
  // The first host always answers HTTP 503, and the second gets a null response, which the detail
  // reports as runtime_error; times records the simulated clock at each request.
  transport.answer = [&](const ScriptedTransport::Call& call) -> std::shared_ptr<ScriptedResponse> {
    times.append(fake.monotonicMicros());
    if (call.url.host() == QLatin1String("a.test")) return chunked(503, {}, 1);
    return nullptr;
  };
  const UpdateDownloadException failure = failureOf();
  EXPECT_EQ(failure.failure(), UpdateDownloadFailure::network);
  EXPECT_EQ(failure.detail(),
            QStringLiteral("https://a.test/pkg.zip #1: HTTP 503; https://a.test/pkg.zip #2: HTTP 503; "
                           "https://a.test/pkg.zip #3: HTTP 503; https://b.test/pkg.zip #1: runtime_error; "
                           "https://b.test/pkg.zip #2: runtime_error; https://b.test/pkg.zip #3: runtime_error"));
  // A#1, 2 s, A#2, 2 s, A#3, at once B#1, 2 s, B#2, 2 s, B#3.
  EXPECT_EQ(times, (QList<std::int64_t>{0, 2000000, 4000000, 4000000, 6000000, 8000000}));
  // The single warning repeats the whole detail after a fixed prefix.
  EXPECT_EQ(log.messages(LogLevel::warn), QStringList{QStringLiteral("download failed: ") + failure.detail()});
}

TEST_F(ScriptedDownloadTest, CancellingDuringThePauseEndsAtOnce) {
  CancelToken token;
  // A null response fails the first attempt at once, so the downloader enters its 2-second pause.
  transport.answer = [](const ScriptedTransport::Call&) { return std::shared_ptr<ScriptedResponse>(); };
  Timer cancelLater = fake.singleShot(std::chrono::milliseconds(500), [token] { token.cancel(); });
  const UpdateDownloadException failure = failureOf(token);
  EXPECT_EQ(failure.failure(), UpdateDownloadFailure::cancelled);
  // A cancelled download carries an empty detail, unlike the network failures above.
  EXPECT_EQ(failure.detail(), QString());
  EXPECT_EQ(transport.calls.size(), 1);
  // The clock stops at 500,000 µs: cancelling ended the pause instead of letting it reach
  // 2,000,000, and no second request was made.
  EXPECT_EQ(fake.monotonicMicros(), 500000);
}

TEST_F(ScriptedDownloadTest, ASurplusIsCutAndABrokenStreamIsRetriedFromThePartFile) {
  transport.answer = [&](const ScriptedTransport::Call& call) {
    if (!call.offset) {
      // The first response stops after 300,000 bytes with an end error, leaving those bytes in the
      // part file.
      auto response = chunked(200, content.left(300000), 65536);
      response->endError = std::make_exception_ptr(std::logic_error("reset"));
      return response;
    }
    // The resumed answer has a correct content-range but 5,000 bytes past the declared end; the
    // package still verifies at 1,000,000 bytes, so the surplus is dropped.
    return chunked(206, content.mid(*call.offset) + QByteArray(5000, 'x'), 65536,
                   {{QStringLiteral("content-range"), QStringLiteral("bytes %1-999999/1000000").arg(*call.offset)}});
  };
  const VerifiedPackage package = download();
  EXPECT_EQ(package.size, 1000000);
  ASSERT_EQ(transport.calls.size(), 2);
  // The retry resumes at 300,000, the length already written, instead of starting over.
  EXPECT_EQ(transport.calls[1].offset, 300000);
  EXPECT_EQ(progress.last(), 1000000);
}

TEST(UpdateDownloaderNames, FileNamesAndFailureText) {
  UpdateRelease release;
  release.key = QStringLiteral("macos");
  release.version = QStringLiteral("1.2.0/é");
  release.build = 45;
  // The slash and the non-ASCII letter each become one underscore, giving 1.2.0__.
  EXPECT_EQ(UpdateDownloader::fileNameFor(release, QStringLiteral(".zip")), QStringLiteral("macos-1.2.0__-45.zip"));
  // toString prints the failure kind's name, then the detail.
  EXPECT_EQ(UpdateDownloadException(UpdateDownloadFailure::diskFull, QStringLiteral("write: 28")).toString(),
            QStringLiteral("UpdateDownloadException(diskFull, write: 28)"));
}

}  // namespace
}  // namespace movaro
