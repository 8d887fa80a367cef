// Save and load of a 10 MB state, canonical JSON of a 5 MB configuration, log redaction.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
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
#include "support/run_until_done.h"

namespace movaro {
namespace {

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
      sub.nodes.append(NodeEntry{QString::fromStdString(o["tag"]), QString::fromStdString(o["tag"]), QString()});
      array.push_back(std::move(o));
    }
    sub.outboundsJson = QString::fromStdString(array.dump());
    state.subscriptions.append(sub);
  }
  return state;
}

void BM_StateSaveAndLoad10MB(benchmark::State& st) {
  QTemporaryDir dir;
  MemoryKeys keys;
  SilentLog log;
  QtScheduler scheduler;
  const PersistedState state = bigState(10 * 1024 * 1024);
  for (auto _ : st) {
    EncryptedFileStateStore writer(dir.path(), keys, log, scheduler);
    test_support::runUntilDone(writer.update([&state](const PersistedState&) { return state; }));
    EncryptedFileStateStore reader(dir.path(), keys, log, scheduler);
    const auto loaded = test_support::runUntilDone(reader.load());
    benchmark::DoNotOptimize(loaded.state.subscriptions.size());
  }
}
BENCHMARK(BM_StateSaveAndLoad10MB)->Unit(benchmark::kMillisecond);

void BM_CanonicalJson5MB(benchmark::State& st) {
  nlohmann::json config = {{"log", {{"level", "warn"}}}, {"outbounds", nlohmann::json::array()}};
  for (int i = 0; config.dump().size() < 5 * 1024 * 1024; i += 500) {
    for (int j = i; j < i + 500; ++j) config["outbounds"].push_back(outbound(j));
  }
  const auto ordered = nlohmann::ordered_json::parse(config.dump());
  for (auto _ : st) benchmark::DoNotOptimize(canonicalJsonEncode(ordered));
}
BENCHMARK(BM_CanonicalJson5MB)->Unit(benchmark::kMillisecond);

void BM_RedactLog512KB(benchmark::State& st) {
  QString text;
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
