// Save and load of a 10 MB state, canonical JSON of a 5 MB configuration, log redaction.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <limits>

#include <QCoreApplication>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "core/async/qt_scheduler.h"
#include "core/contracts/secure_key_store.h"
#include "core/diag/diagnostic_log.h"
#include "core/diag/log_redactor.h"
#include "core/model/app_info.h"
#include "core/storage/canonical_json.h"
#include "core/storage/encrypted_file_state_store.h"
#include "core/storage/persisted_state_codec.h"
#include "core/storage/state_file_format.h"
#include "support/run_until_done.h"

namespace movaro {
namespace {

// Keeps keys in a QMap. read returns a copy, or nullopt when the name was never written, and write
// overwrites. One instance lives across all rounds, so later stores find the key the first save
// wrote.
class MemoryKeys final : public SecureKeyStore {
 public:
  QCoro::Task<std::optional<QByteArray>> read(QString name) override {
    auto it = keys.constFind(name);
    if (it == keys.constEnd()) co_return std::nullopt;
    co_return QByteArray(*it);
  }
  QCoro::Task<> write(QString name, QByteArray value) override {
    keys[name] = value;
    co_return;
  }
  QMap<QString, QByteArray> keys;
};

class SilentLog final : public DiagnosticLog {
 public:
  void log(LogLevel, const QString&, const QString&) noexcept override {}
  QCoro::Task<> flush() override { co_return; }
  QCoro::Task<> rotateForNewConnection() override { co_return; }
  QCoro::Task<> writeLatencyLog(QString) override { co_return; }
  QCoro::Task<QString> exportLog(AppInfo) override { co_return QString(); }
  QCoro::Task<QString> screenText() override { co_return QString(); }
};

// The uuid's last group is the 12-digit number 100000000000 + i, so each outbound differs from
// every other.
nlohmann::json outbound(int i) {
  return {{"type", "vmess"},
          {"tag", "节点 " + std::to_string(i)},
          {"server", "s" + std::to_string(i) + ".example.com"},
          {"server_port", 443},
          {"uuid", "0b3c1e0e-5a4c-4d1e-9a51-" + std::to_string(100000000000 + i)},
          {"tls", {{"enabled", true}, {"server_name", "cdn.example.com"}, {"alpn", {"h2", "http/1.1"}}}},
          {"transport", {{"type", "ws"}, {"path", "/ray"}, {"headers", {{"Host", "cdn.example.com"}}}}}};
}

// About `bytes` of outbounds, spread over four subscriptions.
PersistedState bigState(std::size_t bytes) {
  // n keeps counting across the four subscriptions, so tags stay unique. For 10 MiB, each
  // subscription takes outbounds until their summed dump sizes reach 2,621,440 bytes. The last one
  // may overshoot, and the commas of the array are not counted.
  PersistedState state;
  int n = 0;
  for (int s = 0; s < 4; ++s) {
    SubscriptionSource sub;
    sub.id = QStringLiteral("SUB-%1").arg(s);
    sub.url = QStringLiteral("https://provider.example/sub/%1").arg(s);
    nlohmann::json array = nlohmann::json::array();
    std::size_t size = 0;
    while (size < bytes / 4) {
      auto o = outbound(n++);
      size += o.dump().size();
      // The tag fills both of the first fields, and the third is left empty.
      sub.nodes.append(NodeEntry{QString::fromStdString(o["tag"]), QString::fromStdString(o["tag"]), QString()});
      array.push_back(std::move(o));
    }
    sub.outboundsJson = QString::fromStdString(array.dump());
    state.subscriptions.append(sub);
  }
  return state;
}

// One save by a fresh store and one load by another; `threshold` decides what runs on a worker.
[[gnu::noinline]] std::size_t saveAndLoad(const QString& dir, MemoryKeys& keys, const PersistedState& state,
                                          qsizetype threshold) {
  SilentLog log;
  QtScheduler scheduler;
  // The writer and reader are separate stores over the same directory and key store. The load
  // therefore has to read and decrypt the file the writer just wrote, not a state held in memory.
  EncryptedFileStateStore writer(dir, keys, log, scheduler, threshold);
  test_support::runUntilDone(writer.update([&state](const PersistedState&) { return state; }));
  EncryptedFileStateStore reader(dir, keys, log, scheduler, threshold);
  // Returns the subscription count, 4 for bigState, so the loaded result is used.
  return static_cast<std::size_t>(test_support::runUntilDone(reader.load()).state.subscriptions.size());
}

void BM_StateSaveAndLoad10MB(benchmark::State& st) {
  QTemporaryDir dir;
  MemoryKeys keys;
  const PersistedState state = bigState(10 * 1024 * 1024);
  // The same directory serves every round, so each save replaces the last one's file. 262144 bytes
  // is 256 KiB.
  for (auto _ : st) benchmark::DoNotOptimize(saveAndLoad(dir.path(), keys, state, 262144));
}
// The first save and load of a process grows its heap, several times slower than any later one:
// a warm-up takes it, and the figure is the mean of the repeats that follow.
constexpr double kWarmUpSeconds = 1.0;
constexpr double kRepeatSeconds = 3.0;

// MeasureProcessCPUTime adds the CPU time of every thread, including any worker. UseRealTime makes
// wall time drive the iteration count and the reported mean.
BENCHMARK(BM_StateSaveAndLoad10MB)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinWarmUpTime(kWarmUpSeconds)
    ->MinTime(kRepeatSeconds);

// The same on the calling thread alone, so that an instruction profile of `saveAndLoad` sees it all.
void BM_StateSaveAndLoad10MBInPlace(benchmark::State& st) {
  QTemporaryDir dir;
  MemoryKeys keys;
  const PersistedState state = bigState(10 * 1024 * 1024);
  for (auto _ : st) {
    // No size can exceed the largest qsizetype, so this threshold keeps the work on the calling
    // thread.
    benchmark::DoNotOptimize(saveAndLoad(dir.path(), keys, state, std::numeric_limits<qsizetype>::max()));
  }
}
BENCHMARK(BM_StateSaveAndLoad10MBInPlace)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinWarmUpTime(kWarmUpSeconds)
    ->MinTime(kRepeatSeconds);

[[gnu::noinline]] std::size_t jsonAndCipher(const nlohmann::ordered_json& object, const QByteArray& key,
                                            const QByteArray& header) {
  // The whole object is dumped each round. It is then encrypted under a fresh random nonce,
  // decrypted and parsed again. The top-level element count is returned so none of it is dropped.
  const std::string text = object.dump();
  const QByteArray file =
      state_file::encrypt(header, key, state_file::randomBytes(state_file::kNonceLength), QByteArray::fromStdString(text));
  const auto plain = state_file::decrypt(file, header.size(), key);
  return nlohmann::ordered_json::parse(plain->constBegin(), plain->constEnd()).size();
}

// The floor of the same save and load: the writer and the reader of the same JSON, and AES-256-GCM
// of the same bytes both ways, with nothing else.
void BM_StateFloorJsonAndCipher10MB(benchmark::State& st) {
  const nlohmann::ordered_json object = PersistedStateCodec::encode(bigState(10 * 1024 * 1024));
  // A fixed 32-byte key, the length AES-256 takes.
  const QByteArray key(32, '\x07');
  const QByteArray header = state_file::buildHeader("state-key-v1");
  for (auto _ : st) benchmark::DoNotOptimize(jsonAndCipher(object, key, header));
  // The dump size is worked out once more, after the loop, to turn the time into bytes per second.
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(object.dump().size()));
}
BENCHMARK(BM_StateFloorJsonAndCipher10MB)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinWarmUpTime(kWarmUpSeconds)
    ->MinTime(kRepeatSeconds);

// One write of a file of the state's size, synced to disk: what every save owes the disk.
void BM_StateFloorOneFsync10MB(benchmark::State& st) {
  QTemporaryDir dir;
  const QByteArray bytes(10 * 1024 * 1024, 'x');
  const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("f")));
  for (auto _ : st) {
    // Each round truncates and rewrites the same file, so every fsync flushes a full 10 MiB.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())));
    ::fsync(fd);
    ::close(fd);
  }
}
BENCHMARK(BM_StateFloorOneFsync10MB)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_CanonicalJson5MB(benchmark::State& st) {
  nlohmann::json config = {{"log", {{"level", "warn"}}}, {"outbounds", nlohmann::json::array()}};
  // The config grows 500 outbounds at a time, with the whole config dumped again at each check,
  // until its text reaches 5 MiB. It is parsed into ordered_json once, outside the loop.
  for (int i = 0; config.dump().size() < 5 * 1024 * 1024; i += 500) {
    for (int j = i; j < i + 500; ++j) config["outbounds"].push_back(outbound(j));
  }
  const auto ordered = nlohmann::ordered_json::parse(config.dump());
  for (auto _ : st) benchmark::DoNotOptimize(canonicalJsonEncode(ordered));
}
BENCHMARK(BM_CanonicalJson5MB)->Unit(benchmark::kMillisecond);

void BM_RedactLog512KB(benchmark::State& st) {
  QString text;
  // Lines are added until the text holds 512 × 1024 UTF-16 units. Each line names three hosts and
  // one IP with a port, numbered by line so that no two lines are the same.
  for (int i = 0; text.size() < 512 * 1024; ++i) {
    text += QStringLiteral("2025-01-01 00:00:00.000 [INFO] connection: dial tcp4 host%1.example:443 ok; "
                           "lookup cdn%1.example on 1.1.1.1:53; TCP node%1.example:8443\n")
                .arg(i);
  }
  DefaultLogRedactor redactor;
  for (auto _ : st) benchmark::DoNotOptimize(redactor.redact(text));
}
BENCHMARK(BM_RedactLog512KB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace movaro

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
