/*
 * Pumping helpers and the RuntimeHarness wiring. pump runs short real event loops, firing only
 * fake timers already due, until a predicate holds or a real-time guard runs out. RuntimeHarness
 * points the scripted tunnel at a temporary directory, opens the preferences store by pumping its
 * coroutine, then builds the config source and HTTP transport on it. The calibrator and service
 * are built on request and torn down service first. The log helpers flush the file log and read
 * the rotated files back.
 */
#include "runtime_harness.h"

#include <stdexcept>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>

#include "core/async/qt_scheduler.h"
#include "core/runtime/default_clock_calibrator.h"
#include "core/runtime/default_connection_service.h"
#include "core/http/io_http_transport.h"

namespace movaro::test_support {

// Repeated rounds deliver events posted while handling earlier ones, not just the first batch.
void pumpPosted() {
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

namespace {
void pump(FakeScheduler* fake, const std::function<bool()>& until, std::chrono::milliseconds guard) {
  QtScheduler clock;
  // The guard uses a real QtScheduler's monotonic time, so virtual time on the fake never counts
  // towards it.
  const auto limit = clock.monotonicMicros() + std::chrono::microseconds(guard).count();
  pumpPosted();
  // A zero advance fires fake timers already due without moving virtual time.
  if (fake) fake->advance(std::chrono::microseconds(0));
  while (!until()) {
    if (clock.monotonicMicros() > limit) throw std::runtime_error("nothing happened within the test's guard time");
    QEventLoop loop;
    // A 2 ms real timer ends each nested loop so the predicate and the guard are checked again.
    // stop must live until exec returns.
    Timer stop = clock.singleShot(std::chrono::milliseconds(2), [&loop] { loop.quit(); });
    loop.exec();
    if (fake) fake->advance(std::chrono::microseconds(0));
  }
}
}  // namespace

void pumpUntil(const std::function<bool()>& until, std::chrono::milliseconds guard) { pump(nullptr, until, guard); }

void pumpUntil(FakeScheduler& fake, const std::function<bool()>& until, std::chrono::milliseconds guard) {
  pump(&fake, until, guard);
}

namespace {
// Wrapping the open in a task lets Started hold it. The path is taken by value, so it lives in the
// coroutine frame across the await.
QCoro::Task<std::unique_ptr<SharedPreferencesKeyValueStore>> openStore(DiagnosticLog& log, QString path) {
  co_return co_await SharedPreferencesKeyValueStore::open(log, path, Instant());
}
}  // namespace

RuntimeHarness::RuntimeHarness() : fake(Instant::fromMillisSinceEpoch(1735689600000)) {
  const QString root = dir.path();
  tunnel.onDirectories = [root] {
    return AppDirectories{root + QStringLiteral("/support"), root + QStringLiteral("/logs"),
                          root + QStringLiteral("/cache")};
  };
  // The logs directory has to exist for the file log and for logLines.
  QDir().mkpath(root + QStringLiteral("/logs"));
  Started<std::unique_ptr<SharedPreferencesKeyValueStore>> opening(
      openStore(log, root + QStringLiteral("/preferences.plist")));
  // take rethrows if opening failed.
  pumpUntil([&] { return opening.done(); });
  store = opening.take();
  source = std::make_unique<TestConfigSource>(*store);
  http = std::make_unique<IoHttpTransport>(fake);
}

RuntimeHarness::~RuntimeHarness() {
  // The service was built with a reference to the calibrator, so it goes first.
  service.reset();
  calibrator.reset();
}

void RuntimeHarness::answerNtpWith(double seconds) {
  // Server and timeout are ignored: 1.5 answers {"ok":true,"seconds":1.5}.
  tunnel.onNtpProbe = [seconds](const QString&, std::chrono::microseconds) {
    return QStringLiteral(R"({"ok":true,"seconds":%1})").arg(seconds);
  };
}

DefaultClockCalibrator& RuntimeHarness::buildCalibrator(QString servers, QList<QUrl> httpDates) {
  calibrator = std::make_unique<DefaultClockCalibrator>(
      *http, log, clock, tunnel, *store, fake, DefaultClockCalibrator::Sources{std::move(servers), std::move(httpDates)});
  return *calibrator;
}

DefaultConnectionService& RuntimeHarness::buildService(RoutingMode mode) {
  if (!calibrator) buildCalibrator();
  // planBlocked and method are read through lambdas each time the service asks, so tests may
  // change them after building.
  service = std::make_unique<DefaultConnectionService>(
      DefaultConnectionService::Dependencies{*calibrator, *source, log, clock, tunnel, *store, fake}, mode,
      [this] { return planBlocked; }, [this] { return method; });
  return *service;
}

void RuntimeHarness::advance(std::chrono::microseconds duration) {
  fake.advance(duration);
  pumpPosted();
}

QString RuntimeHarness::logsDir() const { return dir.path() + QStringLiteral("/logs"); }

QStringList RuntimeHarness::logLines() {
  Started<void> flushing(log.flush());
  pumpUntil([&] { return flushing.done(); });
  QStringList lines;
  // The rotated file comes first, so older lines precede newer ones, and a missing file is
  // skipped. Everything before the first " [" is cut.
  for (const char* name : {"app.log.1", "app.log"}) {
    QFile file(logsDir() + u'/' + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly)) continue;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
      const qsizetype at = line.indexOf(QStringLiteral(" ["));
      lines.append(at < 0 ? line : line.mid(at + 1));
    }
  }
  return lines;
}

QStringList RuntimeHarness::messages(const QString& tag) {
  QStringList out;
  // With the tag connection, the marker is "] connection: ", so "[INFO] connection: up" yields
  // "up".
  const QString marker = QStringLiteral("] ") + tag + QStringLiteral(": ");
  for (const QString& line : logLines()) {
    const qsizetype at = line.indexOf(marker);
    if (at >= 0) out.append(line.mid(at + marker.size()));
  }
  return out;
}

bool RuntimeHarness::logged(const QString& message, const QString& tag) { return messages(tag).contains(message); }

}  // namespace movaro::test_support
