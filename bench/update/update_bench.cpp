/*
 * Benchmarks three update steps: opening a signed manifest padded to the envelope limit, checking
 * a 256 MiB package already on disk, and downloading that package over HTTPS from a loopback test
 * server. The helpers build the inputs: packageBytes makes repeatable pseudo-random bytes,
 * sha256Of and releaseOf describe them as an UpdateRelease, and sign signs with a freshly
 * generated Ed25519 key. QuietLog swallows the downloader's logging. main builds the
 * QCoreApplication before any benchmark runs, and it stays alive while all of them run.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <openssl/evp.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "core/async/qt_scheduler.h"
#include "core/diag/diagnostic_log.h"
#include "core/model/app_info.h"
#include "core/update/io_download_transport.h"
#include "core/update/update_downloader.h"
#include "core/update/update_manifest.h"
#include "support/run_until_done.h"
#include "test_pki.h"
#include "test_server.h"

namespace {

using namespace movaro;

// 256 MiB, used both as the generated package size and as the bytes counted per iteration.
constexpr qint64 kPackageBytes = 256LL * 1024 * 1024;

// Discards log lines.
class QuietLog final : public DiagnosticLog {
 public:
  // Every override does nothing; the coroutines complete at once, and those that return text
  // return an empty string.
  void log(LogLevel, const QString&, const QString&) noexcept override {}
  QCoro::Task<> flush() override { co_return; }
  QCoro::Task<> rotateForNewConnection() override { co_return; }
  QCoro::Task<> writeLatencyLog(QString) override { co_return; }
  QCoro::Task<QString> exportLog(AppInfo) override { co_return QString(); }
  QCoro::Task<QString> screenText() override { co_return QString(); }
};

// One-shot EVP_DigestSign with a null digest, as Ed25519 requires; the 64-byte buffer fits an
// Ed25519 signature, and length is rewritten to the size actually produced.
QByteArray sign(EVP_PKEY* key, const QByteArray& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char signature[64];
  size_t length = sizeof signature;
  EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key);
  EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.constData()),
                 static_cast<size_t>(message.size()));
  return QByteArray(reinterpret_cast<const char*>(signature), static_cast<qsizetype>(length));
}

// Returns the SHA-256 as hex from QByteArray::toHex, so 32 digest bytes become 64 characters.
QString sha256Of(const QByteArray& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.constData(), static_cast<size_t>(data.size()), digest, &length, EVP_sha256(), nullptr);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toHex());
}

// A linear congruential generator seeded with 12345, so every call yields the same 256 MiB. Each
// step keeps only the top byte (state >> 24), because the high bits of such a generator vary far
// more than the low ones.
QByteArray packageBytes() {
  QByteArray bytes(static_cast<qsizetype>(kPackageBytes), Qt::Uninitialized);
  quint32 state = 12345;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Size and sha256 are taken from the bytes, so the downloader's checks match the package the
// benchmarks produce.
UpdateRelease releaseOf(const QByteArray& bytes, const QUrl& url) {
  UpdateRelease release;
  release.key = QStringLiteral("macos");
  release.version = QStringLiteral("9.0.0");
  release.build = 900;
  release.size = bytes.size();
  release.sha256 = sha256Of(bytes);
  release.urls = {url};
  return release;
}

// A 512 KiB envelope around a payload of 256 KiB with many releases, the largest the checker
// accepts.
void BM_OpenSignedManifest512KB(benchmark::State& state) {
  // A fresh key on each run; its raw 32-byte public key goes into the key table base64-encoded,
  // under the same kid the envelope names.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                         &EVP_PKEY_free);
  unsigned char raw[32];
  size_t rawLength = sizeof raw;
  EVP_PKEY_get_raw_public_key(key.get(), raw, &rawLength);
  const UpdateKeyTable keys{{QStringLiteral("movaro-update-1"),
                             QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), 32).toBase64())}};

  nlohmann::ordered_json payload = {{"published_at", "2025-03-01T08:00:00Z"}, {"platforms", nlohmann::ordered_json::object()}};
  // Adds platform entries until the dumped payload reaches 250000 characters; the whole payload is
  // dumped again on every pass.
  for (int i = 0; payload.dump().size() < 250000; ++i) {
    payload["platforms"]["p" + std::to_string(i)] = {{"version", "1.2." + std::to_string(i)},
                                                     {"build", 100 + i},
                                                     {"size", 1000000},
                                                     {"sha256", std::string(64, 'a')},
                                                     {"urls", {"https://dl.example.test/a/" + std::to_string(i) + ".zip"}},
                                                     {"notes", {{"en", "Faster and safer."}}}};
  }
  const QByteArray payloadBytes = QByteArray::fromStdString(payload.dump());
  // The pad starts empty, so the measured size already includes the pad key and its quotes.
  nlohmann::ordered_json envelope = {{"payload", payloadBytes.toBase64().toStdString()},
                                     {"sig", sign(key.get(), payloadBytes).toBase64().toStdString()},
                                     {"kid", "movaro-update-1"},
                                     {"pad", ""}};
  const size_t room = SignedManifest::kMaxEnvelopeBytes - envelope.dump().size();
  // Spaces need no JSON escaping, so the padded dump is exactly kMaxEnvelopeBytes long.
  envelope["pad"] = std::string(room, ' ');
  const QByteArray envelopeBytes = QByteArray::fromStdString(envelope.dump());
  // Only open is timed; building the key, payload and envelope happens once, before the loop.
  for (auto _ : state) {
    benchmark::DoNotOptimize(SignedManifest::open(envelopeBytes, keys));
  }
  state.SetBytesProcessed(state.iterations() * envelopeBytes.size());
}
BENCHMARK(BM_OpenSignedManifest512KB)->Unit(benchmark::kMicrosecond);

// Writes the package once under the name the downloader derives with fileNameFor, so each
// existing() call finds and checks the same file.
void BM_VerifyPackage256MB(benchmark::State& state) {
  QTemporaryDir dir;
  const QByteArray bytes = packageBytes();
  const UpdateRelease release = releaseOf(bytes, QUrl(QStringLiteral("https://127.0.0.1/p.zip")));
  QFile file(dir.filePath(UpdateDownloader::fileNameFor(release, QStringLiteral(".zip"))));
  file.open(QIODevice::WriteOnly);
  file.write(bytes);
  file.close();
  QtScheduler scheduler;
  QuietLog log;
  IoDownloadTransport transport(scheduler);
  DefaultUpdateDownloader downloader(transport, scheduler, QStringLiteral("Movaro/bench"), log);
  for (auto _ : state) {
    const auto found = test_support::runUntilDone(downloader.existing(release, dir.path(), QStringLiteral(".zip")));
    // A missing result marks the run as failed instead of reporting a time for a check that did
    // not pass.
    if (!found) state.SkipWithError("the package did not verify");
  }
  state.SetBytesProcessed(state.iterations() * kPackageBytes);
}
// Fixed at three iterations, since each one reads all 256 MiB.
BENCHMARK(BM_VerifyPackage256MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DownloadPackage256MBOverLoopbackHttps(benchmark::State& state) {
  http_test::TestPki pki;
  http_test::TestServer server(pki.trusted());
  QByteArray bytes = packageBytes();
  // The body is shared by the route and stream lambdas; the release is built from bytes before
  // they are cleared, because it needs their hash.
  auto body = std::make_shared<const std::string>(bytes.toStdString());
  const UpdateRelease release = releaseOf(bytes, QUrl(server.url(QStringLiteral("/package.zip"))));
  bytes.clear();  // the server's copy is enough
  server.on("/package.zip", [body](const http_test::SeenRequest&) {
    http_test::Reply reply;
    reply.stream = [body](const std::function<bool(const std::string&)>& write) {
      // Streams 1 MiB chunks, 256 in all; substr clamps the last chunk. It stops early when write
      // returns false.
      for (size_t at = 0; at < body->size(); at += 1 << 20) {
        if (!write(body->substr(at, 1 << 20))) return;
      }
    };
    return reply;
  });
  QtScheduler scheduler;
  QuietLog log;
  // The transport trusts the test PKI's CA file, so the loopback server's certificate is accepted.
  IoDownloadTransport transport(scheduler, IoDownloadTransport::Options{std::nullopt, pki.caFile()});
  DefaultUpdateDownloader downloader(transport, scheduler, QStringLiteral("Movaro/bench"), log);
  for (auto _ : state) {
    // A new temporary directory each iteration, so every download starts in an empty directory.
    QTemporaryDir dir;
    const VerifiedPackage package = test_support::runUntilDone(
        downloader.download(release, CancelToken(), dir.path(), QStringLiteral(".zip"), [](DownloadProgress) {}),
        std::chrono::minutes(5));
    benchmark::DoNotOptimize(package);
  }
  state.SetBytesProcessed(state.iterations() * kPackageBytes);
}
BENCHMARK(BM_DownloadPackage256MBOverLoopbackHttps)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
