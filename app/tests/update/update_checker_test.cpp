/*
 * Tests DefaultUpdateChecker against a loopback HTTPS test server, with its transport running on a
 * fake scheduler. Each test serves manifest envelopes signed by the fixture's signer, builds a
 * checker over the shared transport, signer keys, in-memory store and recording log, and runs
 * fetch() to its end. It then checks which manifest won (through its first platform's build), the
 * error lines, the warning log, and the two store keys. The store outlives each checker, so the
 * publication mark and URL list written by one fetch are read by the next one in the same test.
 */
#include <gtest/gtest.h>

#include <QUrl>
#include <nlohmann/json.hpp>

#include "core/async/fake_scheduler.h"
#include "core/http/io_http_transport.h"
#include "core/update/update_checker.h"
#include "drive.h"
#include "storage/recording_log.h"
#include "test_pki.h"
#include "test_server.h"
#include "update_test_support.h"

namespace movaro {
namespace {

using http_test::Reply;
using http_test::SeenRequest;
using Json = nlohmann::ordered_json;

// Status and body only, with no headers; used both for plain error answers and for 200 replies
// carrying a manifest envelope.
Reply replyOf(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

class UpdateCheckerTest : public testing::Test {
 protected:
  // pki is declared before server and transport, and fake before transport, so both are built by
  // the time they are used here. The transport gets no proxy finder and trusts the test PKI's CA
  // file, so it accepts the loopback server's certificate.
  UpdateCheckerTest() : server(pki.trusted()), transport(fake, IoHttpTransport::Options{std::nullopt, pki.caFile()}) {}

  // Serves at `path` the envelope of a manifest published at `time` offering `build`.
  void serveManifest(const std::string& path, const std::string& time, qint64 build, Json extra = Json::object()) {
    // Each key of `extra` replaces or adds a top-level payload field after the helper builds the
    // base payload; this is how a test adds manifest_urls.
    Json payload = update_test::payloadJson(time, {{"build", build}});
    for (auto& [key, value] : extra.items()) payload[key] = value;
    // Signed by the fixture's signer, whose keys the checker gets in checker(), so this envelope
    // passes the signature check. A second TestSigner's envelope does not.
    const QByteArray envelope = signer.envelope(update_test::dump(payload));
    // The envelope is captured by value, so the handler keeps its own copy after this function
    // returns.
    server.on(path, [envelope](const SeenRequest&) { return replyOf(200, envelope.toStdString()); });
  }

  // A fresh checker on each call, with the fixed User-Agent checked in the first test. All of them
  // share store, log and transport.
  DefaultUpdateChecker checker(QList<QUrl> urls) {
    return DefaultUpdateChecker(transport, UpdateEndpoints{std::move(urls), signer.keys()}, store,
                                QStringLiteral("Movaro/1.2.0"), log);
  }

  QUrl url(const char* path) const { return QUrl(server.url(QString::fromLatin1(path))); }

  // Drives the fake scheduler until the fetch task finishes and returns its result.
  ManifestFetch fetch(DefaultUpdateChecker& c) { return http_test::runToEnd(fake, c.fetch()); }

  // -1 when no manifest was accepted or it lists no platform, so a failed fetch never equals a
  // served build.
  static qint64 buildOf(const ManifestFetch& fetched) {
    return fetched.manifest && !fetched.manifest->platforms.isEmpty() ? fetched.manifest->platforms.first().build : -1;
  }

  http_test::TestPki pki;
  http_test::TestServer server;
  FakeScheduler fake;
  IoHttpTransport transport;
  update_test::TestSigner signer;
  update_test::MemoryKeyValueStore store;
  testing_fakes::RecordingLog log;
  // Holds the publication time of the newest accepted manifest, stored as that manifest's own
  // text.
  const QString markKey = QStringLiteral("movaro.update.maxPublishedAt");
  // Holds a JSON array of further manifest URLs, as parsed in
  // StoredUrlsAreFilteredAndDeduplicated.
  const QString urlsKey = QStringLiteral("movaro.update.manifestUrls");
};

TEST_F(UpdateCheckerTest, AFailingUrlBesideAGoodOneIsAnErrorLineOnly) {
  server.on("/missing", [](const SeenRequest&) { return replyOf(404, "no"); });
  serveManifest("/good", "2025-03-01T08:00:00Z", 9);
  auto c = checker({url("/missing?token=secret"), url("/good")});
  const ManifestFetch fetched = fetch(c);
  EXPECT_EQ(buildOf(fetched), 9);
  // The error line names the URL without its "?token=secret" query, which matches what redact()
  // keeps.
  EXPECT_EQ(fetched.errors, QStringList{QStringLiteral("https://127.0.0.1:%1/missing: HTTP 404").arg(server.port())});
  // The accepted manifest's time becomes the mark, even though the other URL failed.
  EXPECT_EQ(store.getString(markKey), QStringLiteral("2025-03-01T08:00:00Z"));

  bool sawGood = false;
  // Only requests to /good are checked, because the /missing request may carry different handling.
  for (const SeenRequest& request : server.requests()) {
    if (request.path != "/good") continue;
    sawGood = true;
    EXPECT_EQ(request.header("User-Agent"), "Movaro/1.2.0");
    EXPECT_EQ(request.header("Accept"), "application/json, */*");
    EXPECT_EQ(request.header("Cache-Control"), "no-cache");
  }
  EXPECT_TRUE(sawGood);
}

TEST_F(UpdateCheckerTest, AnOversizedReplyIsTooLargeAndUnsignedOnesAreRefused) {
  // A 600,000-byte body, expected to be rejected as tooLarge.
  server.on("/huge", [](const SeenRequest&) { return replyOf(200, std::string(600000, ' ')); });
  update_test::TestSigner stranger;
  const QByteArray foreign = stranger.envelope(update_test::dump(update_test::payloadJson("2025-03-01T08:00:00Z")));
  server.on("/foreign", [foreign](const SeenRequest&) { return replyOf(200, foreign.toStdString()); });
  auto c = checker({url("/huge"), url("/foreign")});
  const ManifestFetch fetched = fetch(c);
  EXPECT_FALSE(fetched.manifest.has_value());
  ASSERT_EQ(fetched.errors.size(), 2);
  // Sorted so the check does not depend on which of the two fetches ended first.
  QStringList sorted = fetched.errors;
  sorted.sort();
  EXPECT_TRUE(sorted[0].endsWith(QStringLiteral("/foreign: ManifestRejected(badSignature)"))) << sorted[0].toStdString();
  EXPECT_TRUE(sorted[1].endsWith(QStringLiteral("/huge: ManifestRejected(tooLarge)"))) << sorted[1].toStdString();
  // No mark is written when no manifest is accepted.
  EXPECT_FALSE(store.getString(markKey).has_value());
}

TEST_F(UpdateCheckerTest, TheLatestPublicationWinsAndTheFirstUrlBreaksTies) {
  serveManifest("/older", "2025-03-01T08:00:00Z", 10);
  serveManifest("/newer", "2025-03-02T08:00:00Z", 11);
  serveManifest("/newer-twin", "2025-03-02T08:00:00Z", 12);
  // With different publication times the URL order does not matter: build 11 (published a day
  // later) wins in both orders.
  for (const auto& order : {QList<QUrl>{url("/older"), url("/newer")}, QList<QUrl>{url("/newer"), url("/older")}}) {
    auto c = checker(order);
    EXPECT_EQ(buildOf(fetch(c)), 11);
  }
  // With equal times the earlier URL wins: 12 when /newer-twin comes first, 11 when /newer does.
  auto twins = checker({url("/newer-twin"), url("/newer")});
  EXPECT_EQ(buildOf(fetch(twins)), 12);
  auto twinsReversed = checker({url("/newer"), url("/newer-twin")});
  EXPECT_EQ(buildOf(fetch(twinsReversed)), 11);
}

TEST_F(UpdateCheckerTest, AMarkLaterThanEveryManifestRefusesTheCheck) {
  serveManifest("/m", "2025-03-01T08:00:00Z", 10);
  // A mark one second after the only manifest's time.
  store.values[markKey] = QStringLiteral("2025-03-01T08:00:01Z");
  auto c = checker({url("/m")});
  const ManifestFetch fetched = fetch(c);
  EXPECT_FALSE(fetched.manifest.has_value());
  EXPECT_EQ(fetched.errors,
            QStringList{QStringLiteral("rollback: newest 2025-03-01T08:00:00Z < seen 2025-03-01T08:00:01Z")});
  // Exactly one warning is logged for the refused check.
  EXPECT_EQ(log.messages(LogLevel::warn), QStringList{QStringLiteral("manifest rejected (older than seen)")});
  // A refused check leaves the mark as it was.
  EXPECT_EQ(store.getString(markKey), QStringLiteral("2025-03-01T08:00:01Z"));
}

TEST_F(UpdateCheckerTest, AnEqualTimeIsAcceptedAndTheMarkComparesAsATime) {
  serveManifest("/m", "2025-03-01T08:00:00Z", 10);
  // The same instant written another way: as text it would differ, as a time it is equal, so
  // the manifest is accepted and nothing is stored.
  store.values[markKey] = QStringLiteral("2025-03-01T08:00:00.000Z");
  auto c = checker({url("/m")});
  EXPECT_EQ(buildOf(fetch(c)), 10);
  EXPECT_EQ(store.getString(markKey), QStringLiteral("2025-03-01T08:00:00.000Z"));
  // A later manifest moves the mark forward.
  store.values[markKey] = QStringLiteral("2025-03-01T08:00:00Z");
  serveManifest("/later", "2026-01-01T00:00:00Z", 11);
  auto later = checker({url("/later")});
  EXPECT_EQ(buildOf(fetch(later)), 11);
  // The mark takes the later manifest's text exactly.
  EXPECT_EQ(store.getString(markKey), QStringLiteral("2026-01-01T00:00:00Z"));
}

TEST_F(UpdateCheckerTest, AServerThatGoesBackInTimeIsRefusedAfterANewerManifest) {
  // Atomic because the handler runs on the server's thread. The first request gets the newer
  // envelope and every later one gets the older.
  std::atomic<int> served{0};
  const QByteArray newer = signer.envelope(update_test::dump(update_test::payloadJson("2025-04-01T00:00:00Z", {{"build", 12}})));
  const QByteArray older = signer.envelope(update_test::dump(update_test::payloadJson("2025-03-01T00:00:00Z", {{"build", 13}})));
  server.on("/m", [&](const SeenRequest&) { return replyOf(200, (served++ == 0 ? newer : older).toStdString()); });
  auto c = checker({url("/m")});
  EXPECT_EQ(buildOf(fetch(c)), 12);
  // A snapshot of the whole store, to show that the refused second fetch writes nothing.
  const auto before = store.values;
  const ManifestFetch second = fetch(c);
  EXPECT_FALSE(second.manifest.has_value());
  EXPECT_EQ(second.errors,
            QStringList{QStringLiteral("rollback: newest 2025-03-01T00:00:00Z < seen 2025-04-01T00:00:00Z")});
  EXPECT_EQ(log.messages(LogLevel::warn), QStringList{QStringLiteral("manifest rejected (older than seen)")});
  EXPECT_EQ(store.values, before);
}

TEST_F(UpdateCheckerTest, RemembersTheFurtherUrlsOfTheAcceptedManifest) {
  // The built-in manifest names /mirror as a further manifest URL, given as an absolute loopback
  // URL.
  serveManifest("/builtin", "2025-03-01T08:00:00Z", 10,
                {{"manifest_urls", {server.url(QStringLiteral("/mirror")).toStdString()}}});
  serveManifest("/mirror", "2025-03-01T08:00:00Z", 10);
  auto c = checker({url("/builtin")});
  fetch(c);
  // The built-in URLs come first, followed by the URLs stored from the accepted manifest.
  EXPECT_EQ(c.manifestUrls(), (QList<QUrl>{url("/builtin"), url("/mirror")}));
  const ManifestFetch second = fetch(c);
  EXPECT_TRUE(second.errors.isEmpty());
  // Both URLs were fetched; the tie goes to the built-in one, whose list stays stored.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_TRUE(store.getString(urlsKey).has_value());

  // Published later than the stored mark and listing no manifest_urls, so accepting it removes the
  // stored list.
  server.on("/plain", [this](const SeenRequest&) {
    return replyOf(200, signer.envelope(update_test::dump(update_test::payloadJson("2025-05-01T08:00:00Z"))).toStdString());
  });
  auto plain = checker({url("/plain")});
  fetch(plain);
  EXPECT_FALSE(store.getString(urlsKey).has_value());
}

TEST_F(UpdateCheckerTest, StoredUrlsAreFilteredAndDeduplicated) {
  // Never contacted: this test only calls manifestUrls(), which reads the store.
  const QUrl builtIn(QStringLiteral("https://updates.example.test/d/movaro-update"));
  auto c = checker({builtIn});
  // The stored list holds a repeat of the built-in URL, a plain http URL, an https URL with no
  // host, a number, a space-padded mirror and that same mirror without padding.
  store.values[urlsKey] = QString::fromStdString(
      Json::array({builtIn.toString().toStdString(), "http://plain.test/m", "https:///nohost", 5,
                   " https://mirror.test/m ", "https://mirror.test/m"})
          .dump());
  // Only the built-in URL and one copy of the trimmed mirror remain.
  EXPECT_EQ(c.manifestUrls(), (QList<QUrl>{builtIn, QUrl(QStringLiteral("https://mirror.test/m"))}));
  // Text that does not parse as JSON leaves only the built-in URLs.
  store.values[urlsKey] = QStringLiteral("not json");
  EXPECT_EQ(c.manifestUrls(), QList<QUrl>{builtIn});
}

TEST_F(UpdateCheckerTest, NoKeyOrNoUrlMeansNoRequest) {
  serveManifest("/m", "2025-03-01T08:00:00Z", 10);
  // An empty key list: fetch() ends with no manifest and no error line.
  DefaultUpdateChecker keyless(transport, UpdateEndpoints{{url("/m")}, {}}, store, QStringLiteral("Movaro/1"), log);
  const ManifestFetch none = fetch(keyless);
  EXPECT_FALSE(none.manifest.has_value());
  EXPECT_TRUE(none.errors.isEmpty());
  // An empty URL list also yields no manifest.
  auto urlless = checker({});
  EXPECT_FALSE(fetch(urlless).manifest.has_value());
  // Neither checker sent any request.
  EXPECT_TRUE(server.requests().empty());
}

TEST(UpdateCheckerRedact, KeepsSchemeHostPortAndPathOnly) {
  // User info, query and fragment are dropped, and the explicit port is kept.
  EXPECT_EQ(UpdateChecker::redact(QUrl(QStringLiteral("https://user:pw@dl.example.test:8443/a/b.zip?sig=1#x"))),
            QStringLiteral("https://dl.example.test:8443/a/b.zip"));
  // Without a port, only the query is dropped.
  EXPECT_EQ(UpdateChecker::redact(QUrl(QStringLiteral("https://dl.example.test/d/movaro-update?key=1"))),
            QStringLiteral("https://dl.example.test/d/movaro-update"));
}

}  // namespace
}  // namespace movaro
