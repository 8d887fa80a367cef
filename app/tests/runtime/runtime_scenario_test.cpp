#include <gtest/gtest.h>

#include <QFile>

#include "core/runtime/default_clock_calibrator.h"
#include "core/runtime/default_connection_service.h"
#include "loopback.h"
#include "parser/core_cli_platform.h"
#include "runtime_harness.h"

namespace movaro {
namespace {

using namespace std::chrono_literals;
using test_support::pumpUntil;
using test_support::RuntimeHarness;
using test_support::Started;
using Phase = ConnectionLayerPhase;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

QString fileText(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The service over the real calibrator (the stand-in engine's NTP run against a loopback server
// 1.5 s ahead), the file log, the key-value store and the traffic meter, with the scripted tunnel
// answering as the native side and the helper do.
TEST(RuntimeScenario, AUserConnectFromOffToOnThroughTheRealComponents) {
  RuntimeHarness h;
  standin::testing::SntpResponder responder(1500);
  CoreCli cli(h.fake, test_support::standinEngineSettings());
  h.tunnel.ntpSource = [&cli](QString servers, std::chrono::microseconds timeout) {
    return cli.ntpProbe(std::move(servers), timeout);
  };
  std::int64_t bytes = 0;
  h.tunnel.onTrafficRate = [&bytes] {
    bytes += 1000;
    return TrafficSample{bytes, 2 * bytes};
  };
  h.buildCalibrator(text("127.0.0.1:") + QString::number(responder.port()));
  auto& service = h.buildService();
  QList<ConnectionSnapshot> snapshots;
  auto listening = service.changes([&](const ConnectionSnapshot& s) { snapshots.append(s); });
  EXPECT_EQ(service.snapshot().phase, Phase::off);

  Started<void> connecting(service.connect(StartReason::user));
  // The engine measures on real time; virtual time stands still meanwhile.
  pumpUntil(h.fake, [&] { return h.calibrator->offsetMs().has_value() && h.tunnel.callCount(text("start")) == 1; });
  EXPECT_EQ(service.snapshot().phase, Phase::connecting);
  h.advance(3s);
  ASSERT_TRUE(connecting.done());
  connecting.take();

  QList<Phase> phases{Phase::off};
  for (const auto& s : snapshots) {
    if (phases.last() != s.phase) phases.append(s.phase);
  }
  EXPECT_EQ(phases, (QList<Phase>{Phase::off, Phase::connecting, Phase::on}));

  ASSERT_EQ(h.tunnel.startRequests.size(), 1);
  const TunnelStartRequest& request = h.tunnel.startRequests.first();
  EXPECT_EQ(request.config, h.source->prepared.last().configJson);
  EXPECT_EQ(request.reason, StartReason::user);
  EXPECT_EQ(request.method, TunnelMethod::tun);
  EXPECT_NEAR(static_cast<double>(request.clockOffsetMs), 1500.0, 100.0);
  EXPECT_EQ(h.source->prepared.last().clockOffsetMs, request.clockOffsetMs);
  EXPECT_EQ(h.calibrator->lastReading()->source, ClockSource::ntp);

  const auto snapshot = service.snapshot();
  ASSERT_TRUE(snapshot.connectedSince);
  EXPECT_EQ(h.store->getInt(text("movaro.connection.connectedSinceMs")), snapshot.connectedSince->toMillisSinceEpoch());
  EXPECT_EQ(snapshot.activeTag, text("Tokyo"));

  const QStringList lines = h.messages();
  const auto begin = lines.indexOf(text("connect: begin (user)"));
  const auto up = lines.indexOf(text("tunnel up (user) on Tokyo"));
  ASSERT_GE(begin, 0);
  EXPECT_GT(up, begin);
  // The log was rotated for the connection: the begin is in the previous file, the rest in the new.
  EXPECT_TRUE(fileText(h.logsDir() + text("/app.log.1")).contains(text("connect: begin (user)")));
  EXPECT_TRUE(fileText(h.logsDir() + text("/app.log")).contains(text("tunnel up (user) on Tokyo")));

  // Traffic grows once a second in front, and stops behind.
  const auto before = service.traffic().samples.size();
  h.advance(5s);
  EXPECT_EQ(service.traffic().samples.size(), before + 5);
  EXPECT_EQ(service.traffic().since, snapshot.connectedSince);
  EXPECT_EQ(service.traffic().latest(), (TrafficSample{bytes, 2 * bytes}));
  service.setForeground(false);
  const int rates = h.tunnel.callCount(text("trafficRate"));
  h.advance(5s);
  EXPECT_EQ(h.tunnel.callCount(text("trafficRate")), rates);
  EXPECT_EQ(service.traffic().samples.size(), before + 5);
  EXPECT_EQ(service.snapshot().phase, Phase::on);
}

}  // namespace
}  // namespace movaro
