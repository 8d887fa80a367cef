// The downloader over the real transport against loopback HTTPS servers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/async/fake_scheduler.h"
#include "core/update/io_download_transport.h"
#include "core/update/update_downloader.h"
#include "drive.h"
#include "storage/recording_log.h"
#include "test_pki.h"
#include "test_server.h"
#include "update_test_support.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using http_test::Reply;
using http_test::SeenRequest;

// Sends `bytes` in pieces; the writer may be cut short by the client going away.
Reply streamed(int status, std::string bytes, std::vector<std::pair<std::string, std::string>> headers = {},
               bool drop = false) {
  // A reply whose body is written by the stream callback rather than held in body. `drop` sets
  // dropAfterStream, which is used with a cut body in
  // ACutDownloadIsResumedByANewDownloaderWithARange.
  Reply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  reply.dropAfterStream = drop;
  reply.stream = [bytes = std::move(bytes)](const std::function<bool(const std::string&)>& write) {
    // 65,536-byte pieces: the 1,500,000-byte package goes out as 22 full pieces and a last one of
    // 58,208 bytes. Writing stops as soon as write() returns false.
    for (size_t at = 0; at < bytes.size(); at += 65536) {
      if (!write(bytes.substr(at, 65536))) return;
    }
  };
  return reply;
}

// A status-only reply with no body, used for 416, for a 302 with no Location, and for the delayed
// head.
Reply status(int code) {
  Reply reply;
  reply.status = code;
  return reply;
}

// 302 with a Location header that may be relative or absolute; the tests use both kinds.
Reply redirect(const std::string& location) {
  Reply reply;
  reply.status = 302;
  reply.headers = {{"Location", location}};
  return reply;
}

// -1 for any Range value not starting with "bytes=". For "bytes=400000-", stoll stops at the '-'
// and gives 400000.
qint64 rangeOffset(const SeenRequest& request) {
  const std::string range = request.header("Range");
  if (range.rfind("bytes=", 0) != 0) return -1;
  return std::stoll(range.substr(6));
}

class DownloadHttpTest : public testing::Test {
 protected:
  DownloadHttpTest()
      : server(pki.trusted()), transport(fake, IoDownloadTransport::Options{std::nullopt, pki.caFile()}) {
    // Size and sha256 describe `content`, so only a byte-exact copy verifies. The tests expect the
    // package to be named macos-2.0.0-9.zip.
    release.key = QStringLiteral("macos");
    release.version = QStringLiteral("2.0.0");
    release.build = 9;
    release.size = content.size();
    release.sha256 = update_test::sha256Hex(content);
  }

  // Serves the package at `path`, honouring "Range: bytes=N-" with a 206.
  void servePackage(const std::string& path) {
    const std::string bytes = content.toStdString();
    server.on(path, [bytes](const SeenRequest& request) {
      const qint64 offset = rangeOffset(request);
      // No Range header, or an offset of 0, gets the whole body with 200.
      if (offset <= 0) return streamed(200, bytes);
      // For offset 400,000 the header reads "bytes 400000-1499999/1500000", and the body is the
      // remaining 1,100,000 bytes.
      return streamed(206, bytes.substr(static_cast<size_t>(offset)),
                      {{"Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(bytes.size() - 1) +
                                             "/" + std::to_string(bytes.size())}});
    });
  }

  QUrl url(const char* path) const { return QUrl(server.url(QString::fromLatin1(path))); }
  // Under the per-fixture temporary directory, so each test starts with no package or part file.
  QString directory() const { return dir.filePath(QStringLiteral("cache/update")); }
  QString packagePath() const { return directory() + QStringLiteral("/macos-2.0.0-9.zip"); }
  // The partial download sits beside the package with ".part" appended. Tests seed it through
  // writePart and measure it after a cut or cancel.
  QString partPath() const { return packagePath() + QStringLiteral(".part"); }

  // Exact path match over everything the server recorded, in the order received.
  std::vector<SeenRequest> requestsTo(const std::string& path) const {
    std::vector<SeenRequest> out;
    for (const SeenRequest& r : server.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // Runs real sockets, and the downloader's 2 s pauses on virtual time; the transport's and the
  // body's long limits only move when a test advances them.
  template <typename T>
  T drive(QCoro::Task<T> task) {
    http_test::Running<T> running(std::move(task));
    // A real-time bound, so a download that never ends fails the test instead of hanging it.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!running.done()) {
      if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("the download did not end");
      http_test::pumpFor(fake, 5ms);
      const auto next = fake.timeUntilNextTimer();
      // Jumps exactly to the next due timer, so no virtual time passes beyond it. A test that
      // needs a longer limit to fire calls fake.advance itself.
      if (next && *next <= 2s) fake.advance(*next);
    }
    return running.take();
  }

  // Each progress report appends its received byte count, so tests can wait until at least one
  // chunk has arrived.
  QCoro::Task<VerifiedPackage> start(DefaultUpdateDownloader& d, CancelToken token = {}) {
    return d.download(release, token, directory(), QStringLiteral(".zip"),
                      [this](DownloadProgress p) { progress.append(p.received); });
  }

  // Returns the thrown exception. If the download succeeds instead, the test is marked failed and
  // a placeholder network exception is returned so the caller's checks still run.
  UpdateDownloadException failureOf(DefaultUpdateDownloader& d, CancelToken token = {}) {
    try {
      drive(start(d, token));
    } catch (const UpdateDownloadException& e) {
      return e;
    }
    ADD_FAILURE() << "the download succeeded";
    return UpdateDownloadException(UpdateDownloadFailure::network, QString());
  }

  // An ASSERT failure here returns only from this helper, not from the calling test.
  void writePart(const QByteArray& bytes) {
    QDir().mkpath(directory());
    QFile file(partPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Truncate ensures the part file holds exactly `bytes`, even after an earlier case.
    file.write(bytes);
  }

  // 1,500,000 bytes, larger than a single 65,536-byte piece and than the 400,000-byte cut.
  QByteArray content = update_test::patternBytes(1500000, 3);
  UpdateRelease release;
  QTemporaryDir dir;
  // Declared before server and transport, which both read it in the constructor's initializer
  // list.
  http_test::TestPki pki;
  http_test::TestServer server;
  FakeScheduler fake;
  IoDownloadTransport transport;
  testing_fakes::RecordingLog log;
  QList<qint64> progress;
};

TEST_F(DownloadHttpTest, ACutDownloadIsResumedByANewDownloaderWithARange) {
  // This server drops every connection after 400,000 bytes and answers Range requests with 200.
  const std::string bytes = content.toStdString();
  // Every request, ranged or not, gets the first 400,000 bytes with status 200, and then the
  // connection is dropped.
  server.on("/drop", [bytes](const SeenRequest&) { return streamed(200, bytes.substr(0, 400000), {}, true); });
  release.urls = {url("/drop")};
  {
    DefaultUpdateDownloader first(transport, fake, QStringLiteral("Movaro/2"), log);
    // The first downloader gives up after its attempts and reports a network failure.
    const UpdateDownloadException failure = failureOf(first);
    EXPECT_EQ(failure.failure(), UpdateDownloadFailure::network);
    // "#3" marks the attempt in which the stream broke.
    EXPECT_TRUE(failure.detail().contains(QStringLiteral("/drop #3: stream: "))) << failure.detail().toStdString();
  }
  const auto dropped = requestsTo("/drop");
  // Three attempts, one request each.
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_FALSE(dropped[0].hasHeader("Range"));
  EXPECT_EQ(rangeOffset(dropped[1]), 400000);  // answered with 200: the part file starts over
  // Because each 200 answer restarts the part file, it ends holding exactly the 400,000 bytes of
  // the last attempt.
  EXPECT_EQ(QFileInfo(partPath()).size(), 400000);

  servePackage("/pkg");
  release.urls = {url("/pkg")};
  // A new downloader over the same directory finds the part file and asks only for the rest.
  DefaultUpdateDownloader second(transport, fake, QStringLiteral("Movaro/2"), log);
  const VerifiedPackage package = drive(start(second));
  const auto resumed = requestsTo("/pkg");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].header("Range"), "bytes=400000-");
  // Identity encoding keeps the Range offset counted in the file's own bytes.
  EXPECT_EQ(resumed[0].header("Accept-Encoding"), "identity");
  EXPECT_EQ(package.path, packagePath());
  // After verification the part file is gone and the package holds the full content.
  EXPECT_FALSE(QFile::exists(partPath()));
  QFile file(packagePath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll() == content);
}

TEST_F(DownloadHttpTest, AStalledBodyTimesOutOnVirtualTimeAndTheRestIsAskedFor) {
  std::atomic<bool> stalled{false};
  const std::string bytes = content.toStdString();
  http_test::Gate& gate = server.gate("stall");
  // A ranged request gets a 206 with the rest of the body. The first request gets 300,000 bytes
  // with no Content-Length, then its server thread blocks on the gate.
  server.on("/stall", [&, bytes](const SeenRequest& request) {
    const qint64 offset = rangeOffset(request);
    if (offset > 0) {
      return streamed(206, bytes.substr(static_cast<size_t>(offset)),
                      {{"Content-Range", "bytes " + std::to_string(offset) + "-1499999/1500000"}});
    }
    Reply reply;
    reply.stream = [&, bytes](const std::function<bool(const std::string&)>& write) {
      write(bytes.substr(0, 300000));
      stalled = true;
      gate.wait();
    };
    return reply;
  });
  release.urls = {url("/stall")};
  DefaultUpdateDownloader downloader(transport, fake, QStringLiteral("Movaro/2"), log);
  http_test::Running<VerifiedPackage> running(start(downloader));
  // Waits until the server has written and the client has reported progress, so the stall timer
  // counts from a received byte.
  http_test::pump(fake, [&] { return stalled.load() && !progress.isEmpty(); });
  http_test::pumpFor(fake, 100ms);
  EXPECT_FALSE(running.done());
  // 29 s of virtual time without a byte does not end the download.
  fake.advance(29s);
  http_test::pumpFor(fake, 20ms);
  EXPECT_FALSE(running.done());
  fake.advance(1s);  // 30 s without a byte
  // After the timeout, the loop follows drive()'s pattern so the pause before the retry passes.
  while (!running.done()) {
    http_test::pumpFor(fake, 5ms);
    const auto next = fake.timeUntilNextTimer();
    if (next && *next <= 2s) fake.advance(*next);
  }
  // The retried, ranged request completes the full 1,500,000 bytes.
  EXPECT_EQ(running.take().size, 1500000);
  const auto requests = requestsTo("/stall");
  ASSERT_EQ(requests.size(), 2u);
  // Only a lower bound on the retry offset is required, not the full 300,000 bytes sent.
  EXPECT_GE(rangeOffset(requests[1]), 262144);
}

TEST_F(DownloadHttpTest, ServerAnswersAreJudged) {
  const std::string bytes = content.toStdString();
  std::string corrupt = bytes;
  // One bit flipped at byte 100 keeps the size right but changes the sha256.
  corrupt[100] = static_cast<char>(corrupt[100] ^ 1);
  // 70,000 surplus bytes after the real content; the case expects a verified package of exactly
  // release.size bytes.
  server.on("/surplus", [bytes](const SeenRequest&) { return streamed(200, bytes + std::string(70000, 'x')); });
  server.on("/corrupt", [corrupt](const SeenRequest&) { return streamed(200, corrupt); });
  server.on("/short", [bytes](const SeenRequest&) { return streamed(200, bytes.substr(0, 1000)); });
  // Always 416, with or without a Range header.
  server.on("/gone", [](const SeenRequest&) { return status(416); });
  server.on("/badrange", [bytes](const SeenRequest& request) {
    // A ranged request gets a 206 whose Content-Range starts at 0 instead of the asked offset; the
    // case expects a restart with no Range.
    if (rangeOffset(request) > 0) return streamed(206, bytes, {{"Content-Range", "bytes 0-1499999/1500000"}});
    return streamed(200, bytes);
  });
  servePackage("/files/pkg.zip");
  // From /dir/relative, "../files/pkg.zip" resolves to /files/pkg.zip, which is served with full
  // Range support.
  server.on("/dir/relative", [](const SeenRequest&) { return redirect("../files/pkg.zip"); });
  server.on("/tohttp", [this](const SeenRequest&) {
    return redirect("http://127.0.0.1:" + std::to_string(server.port()) + "/files/pkg.zip");
  });
  server.on("/loop/(\\d+)", [](const SeenRequest& request) {
    // substr(6) skips "/loop/", so /loop/1 redirects to /loop/2 and so on without end.
    return redirect("/loop/" + std::to_string(std::stoi(request.path.substr(6)) + 1));
  });
  server.on("/noloc", [](const SeenRequest&) { return status(302); });

  struct Case {
    const char* name;
    const char* path;
    QByteArray part;                          // in the directory before the download
    // Empty means the case expects a verified package.
    std::optional<UpdateDownloadFailure> failure;  // none: verified
    QString detailPart;
  };
  const std::vector<Case> cases = {
      {"a surplus is cut", "/surplus", {}, std::nullopt, {}},
      {"a relative redirect", "/dir/relative", {}, std::nullopt, {}},
      {"a wrong start of range starts over", "/badrange", content.left(1000), std::nullopt, {}},
      {"wrong digest twice", "/corrupt", {}, UpdateDownloadFailure::corrupt, QStringLiteral("size/sha256 mismatch twice")},
      {"a short body", "/short", {}, UpdateDownloadFailure::network, QStringLiteral("/short #3: short body (1000/1500000)")},
      {"416", "/gone", content.left(1000), UpdateDownloadFailure::network, QStringLiteral("/gone #1: HTTP 416")},
      {"a redirect to http", "/tohttp", {}, UpdateDownloadFailure::network, QStringLiteral("/tohttp #1: insecure url (http)")},
      {"six redirects", "/loop/1", {}, UpdateDownloadFailure::network, QStringLiteral("/loop/1 #1: too many redirects")},
      {"a redirect without location", "/noloc", {}, UpdateDownloadFailure::network,
       QStringLiteral("/noloc #1: redirect without location")},
  };
  for (const Case& c : cases) {
    // Clears leftovers from the previous case, so no package or part file carries over.
    QDir(directory()).removeRecursively();
    if (!c.part.isEmpty()) writePart(c.part);
    release.urls = {url(c.path)};
    DefaultUpdateDownloader downloader(transport, fake, QStringLiteral("Movaro/2"), log);
    if (!c.failure) {
      const VerifiedPackage package = drive(start(downloader));
      EXPECT_EQ(package.size, 1500000) << c.name;
      EXPECT_EQ(QFileInfo(packagePath()).size(), 1500000) << c.name;
      continue;
    }
    const UpdateDownloadException failure = failureOf(downloader);
    EXPECT_EQ(failure.failure(), *c.failure) << c.name;
    EXPECT_TRUE(failure.detail().contains(c.detailPart)) << c.name << ": " << failure.detail().toStdString();
    // A failed download leaves no package file.
    EXPECT_FALSE(QFile::exists(packagePath())) << c.name;
  }
  // The corrupt body was fetched twice before giving up, matching "mismatch twice".
  EXPECT_EQ(requestsTo("/corrupt").size(), 2u);
  // One request per attempt, three in all.
  EXPECT_EQ(requestsTo("/gone").size(), 3u);
  int loops = 0;
  for (const SeenRequest& r : server.requests()) loops += r.path.rfind("/loop/", 0) == 0 ? 1 : 0;
  EXPECT_EQ(loops, 18);  // six requests in each of three attempts
  const auto badRange = requestsTo("/badrange");
  ASSERT_EQ(badRange.size(), 2u);
  // The first request resumes from the seeded 1000-byte part; after the bad 206 the second asks
  // for the whole file.
  EXPECT_EQ(rangeOffset(badRange[0]), 1000);
  EXPECT_FALSE(badRange[1].hasHeader("Range"));
}

TEST_F(DownloadHttpTest, AFullDiskEndsAtOnceWithoutTryingTheOtherUrls) {
  servePackage("/a");
  servePackage("/b");
  QDir().mkpath(directory());
  // Writing into Linux's full device fails with ENOSPC.
  ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), partPath()));
  release.urls = {url("/a"), url("/b")};
  DefaultUpdateDownloader downloader(transport, fake, QStringLiteral("Movaro/2"), log);
  const UpdateDownloadException failure = failureOf(downloader);
  EXPECT_EQ(failure.failure(), UpdateDownloadFailure::diskFull);
  // The detail carries the write's error code.
  EXPECT_EQ(failure.detail(), QStringLiteral("write: 28"));
  // The downloader stops at the first URL after the disk error; /b is never asked.
  EXPECT_EQ(requestsTo("/a").size(), 1u);
  EXPECT_TRUE(requestsTo("/b").empty());
}

TEST_F(DownloadHttpTest, ADirectoryThatCannotBeMadeIsReportedWithItsCode) {
  // A regular file where the cache/update directory should be makes creating the directory fail
  // with ENOTDIR.
  QDir().mkpath(dir.filePath(QStringLiteral("cache")));
  QFile blocker(dir.filePath(QStringLiteral("cache/update")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  release.urls = {url("/a")};
  DefaultUpdateDownloader downloader(transport, fake, QStringLiteral("Movaro/2"), log);
  const UpdateDownloadException failure = failureOf(downloader);
  // This failure is reported with the network kind, and its detail names the step and the code.
  EXPECT_EQ(failure.failure(), UpdateDownloadFailure::network);
  EXPECT_EQ(failure.detail(), QStringLiteral("mkdir: %1").arg(ENOTDIR));
}

TEST_F(DownloadHttpTest, CancellingWhileTheBodyStreamsEndsAsCancelledAndKeepsTheBytes) {
  std::atomic<bool> sent{false};
  http_test::Gate& gate = server.gate("hold");
  const std::string bytes = content.toStdString();
  // Sends 300,000 bytes, then holds the connection open on the gate, so the body is still
  // streaming when the token is cancelled.
  server.on("/slow", [&, bytes](const SeenRequest&) {
    Reply reply;
    reply.stream = [&, bytes](const std::function<bool(const std::string&)>& write) {
      write(bytes.substr(0, 300000));
      sent = true;
      gate.wait();
    };
    return reply;
  });
  release.urls = {url("/slow")};
  DefaultUpdateDownloader downloader(transport, fake, QStringLiteral("Movaro/2"), log);
  CancelToken token;
  http_test::Running<VerifiedPackage> running(start(downloader, token));
  http_test::pump(fake, [&] { return sent.load() && !progress.isEmpty(); });
  // Cancelled from the test thread while the transfer waits for more bytes.
  token.cancel();
  http_test::pump(fake, [&] { return running.done(); });
  try {
    running.take();
    FAIL() << "not cancelled";
  } catch (const UpdateDownloadException& e) {
    EXPECT_EQ(e.failure(), UpdateDownloadFailure::cancelled);
  }
  // The bytes already received stay in the part file for a later resume.
  EXPECT_GE(QFileInfo(partPath()).size(), 262144);
  // No retry is made after a cancel.
  EXPECT_EQ(requestsTo("/slow").size(), 1u);
}

TEST_F(DownloadHttpTest, ACancelFromInsideAChunkEndsTheTransferCleanly) {
  servePackage("/pkg");
  release.urls = {url("/pkg")};
  DefaultUpdateDownloader downloader(transport, fake, QStringLiteral("Movaro/2"), log);
  CancelToken token;
  // The first progress report arrives from inside the transport's chunk delivery.
  auto task = downloader.download(release, token, directory(), QStringLiteral(".zip"), [token](DownloadProgress) {
    // Cancels on the very first progress report, which arrives while the transport is still
    // delivering a chunk.
    token.cancel();
  });
  try {
    drive(std::move(task));
    FAIL() << "not cancelled";
  } catch (const UpdateDownloadException& e) {
    EXPECT_EQ(e.failure(), UpdateDownloadFailure::cancelled);
  }
  EXPECT_GE(QFileInfo(partPath()).size(), 262144);
  // The part file is smaller than the package, so the transfer stopped partway.
  EXPECT_LT(QFileInfo(partPath()).size(), content.size());
  EXPECT_EQ(requestsTo("/pkg").size(), 1u);
}

}  // namespace
}  // namespace movaro

namespace movaro {
namespace {

// Connecting (the TLS handshake included) and the wait for the response head are each bounded
// on the scheduler.
TEST(IoDownloadTransportLimits, ConnectAndHeadWaitsEndOnVirtualTime) {
  http_test::TestPki pki;
  FakeScheduler fake;
  IoDownloadTransport transport(fake, IoDownloadTransport::Options{std::nullopt, pki.caFile()});

  // Nothing on this listener answers the connection, so the connect step can only end by its
  // limit.
  http_test::SilentListener silent;
  http_test::Running<std::shared_ptr<DownloadResponse>> connecting(
      transport.get(QUrl(QStringLiteral("https://127.0.0.1:%1/x").arg(silent.port())), {}, std::nullopt));
  http_test::pumpFor(fake, 50ms);
  // 19 s of virtual time is not yet enough to end the connect wait.
  fake.advance(19s);
  http_test::pumpFor(fake, 20ms);
  EXPECT_FALSE(connecting.done());
  // The 20th second ends the connect wait, and the task finishes with an error.
  fake.advance(1s);
  http_test::pump(fake, [&] { return connecting.done(); });
  EXPECT_NE(connecting.error(), nullptr);

  http_test::TestServer server(pki.trusted());
  http_test::Gate& gate = server.gate("head");
  std::atomic<bool> asked{false};
  // The handler blocks on the gate before returning its status, so the client is left waiting for
  // the response head.
  server.on("/slow-head", [&](const SeenRequest&) {
    asked = true;
    gate.wait();
    return status(200);
  });
  http_test::Running<std::shared_ptr<DownloadResponse>> waiting(
      transport.get(QUrl(server.url(QStringLiteral("/slow-head"))), {}, std::nullopt));
  http_test::pump(fake, [&] { return asked.load(); });
  // The head wait likewise outlasts 19 s and ends at 20 s.
  fake.advance(19s);
  http_test::pumpFor(fake, 20ms);
  EXPECT_FALSE(waiting.done());
  fake.advance(1s);
  http_test::pump(fake, [&] { return waiting.done(); });
  EXPECT_NE(waiting.error(), nullptr);
}

// libcurl asks for its own timer on the system clock: however long a handshake takes in real
// time, waiting for it moves no virtual time towards the connect limit.
TEST(IoDownloadTransportLimits, ASlowHandshakeMovesNoVirtualTime) {
  http_test::TestPki pki;
  FakeScheduler fake;
  IoDownloadTransport transport(fake, IoDownloadTransport::Options{std::nullopt, pki.caFile()});
  http_test::SilentListener silent;
  http_test::Running<std::shared_ptr<DownloadResponse>> connecting(
      transport.get(QUrl(QStringLiteral("https://127.0.0.1:%1/x").arg(silent.port())), {}, std::nullopt));
  // What the downloader's tests do while a download runs: short timers fire as they come due.
  const auto end = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < end && !connecting.done()) {
    http_test::pumpFor(fake, 5ms);
    const auto next = fake.timeUntilNextTimer();
    // The connect-limit timer is never due within 2 s, so this loop leaves it pending.
    if (next && *next <= 2s) fake.advance(*next);
  }
  EXPECT_FALSE(connecting.done());
  // No virtual time has passed, although real time did.
  EXPECT_EQ(fake.monotonicMicros(), 0);
  EXPECT_EQ(fake.timeUntilNextTimer(),
            std::optional<Scheduler::Duration>(IoDownloadTransport::kConnectLimit));
}

}  // namespace
}  // namespace movaro

namespace movaro {
namespace {

TEST(IoDownloadTransportProxy, FollowsTheProxyFinder) {
  http_test::TestPki pki;
  http_test::TestServer server(pki.trusted());
  server.on("/x", [](const SeenRequest&) { return streamed(200, "hello"); });
  FakeScheduler fake;
  const QUrl url(server.url(QStringLiteral("/x")));

  // The proxy finder returns a proxy string per URL; "DIRECT" connects straight to the server.
  IoDownloadTransport direct(fake, IoDownloadTransport::Options{[](const QUrl&) { return QStringLiteral("DIRECT"); },
                                                                pki.caFile()});
  auto response = http_test::runToEnd(fake, direct.get(url, {}, std::nullopt));
  EXPECT_EQ(response->status(), 200);
  // The body is not read, so the response is aborted.
  response->abort();

  // A "SOCKS nowhere" proxy string leads to an error instead of a request.
  IoDownloadTransport broken(fake, IoDownloadTransport::Options{[](const QUrl&) { return QStringLiteral("SOCKS nowhere"); },
                                                                pki.caFile()});
  http_test::Running<std::shared_ptr<DownloadResponse>> refused(broken.get(url, {}, std::nullopt));
  http_test::pump(fake, [&] { return refused.done(); });
  EXPECT_NE(refused.error(), nullptr);

  // A port with nothing listening, used as the proxy address.
  const int closed = http_test::closedPort();
  IoDownloadTransport proxied(
      fake, IoDownloadTransport::Options{[closed](const QUrl&) { return QStringLiteral("PROXY 127.0.0.1:%1").arg(closed); },
                                         pki.caFile()});
  http_test::Running<std::shared_ptr<DownloadResponse>> viaProxy(proxied.get(url, {}, std::nullopt));
  http_test::pump(fake, [&] { return viaProxy.done(); });
  EXPECT_NE(viaProxy.error(), nullptr);  // the closed proxy port, not the server, was dialled
  // Only the direct transport's request reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace movaro
