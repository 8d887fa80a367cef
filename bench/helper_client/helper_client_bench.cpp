// The engine log reads of the tunnel watch: one bounded tail plus the drop report's and the
// dead-tunnel scan's walk over it, on a 1 MiB log and on a 1 GiB sparse one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <QTemporaryDir>

#include "HelperClient.h"
#include "TunnelWatch.h"

namespace {

using movaro::runner::HelperClient;
using movaro::runner::TunnelWatch;

QString makeLog(const QTemporaryDir& dir, qint64 size) {
  const auto path = dir.filePath(QStringLiteral("orvo-core.log"));
  const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Everything but the last 64 KiB is a hole: the tail must not care how big the file is.
  std::string lines;
  while (lines.size() < 64 * 1024) lines += "2026-12-14 10:00:00 INFO [tcp] 127.0.0.1:53110 --> example.test:443 via n1\n";
  const auto start = size - static_cast<qint64>(lines.size());
  if (::ftruncate(fd, start) != 0 || ::pwrite(fd, lines.data(), lines.size(), start) < 0) std::abort();
  ::close(fd);
  return path;
}

void TailAndScans(benchmark::State& state) {
  QTemporaryDir dir;
  const auto path = makeLog(dir, state.range(0));
  for (auto _ : state) {
    const auto text = HelperClient::tail(path, 16384);
    benchmark::DoNotOptimize(TunnelWatch::dropReason(text));
    benchmark::DoNotOptimize(TunnelWatch::silentFatalReason(*text));
  }
}
BENCHMARK(TailAndScans)->Arg(1LL << 20)->Arg(1LL << 30)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
