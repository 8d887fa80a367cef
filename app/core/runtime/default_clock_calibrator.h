#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <QList>
#include <QString>
#include <QUrl>

#include "core/async/liveness.h"
#include "core/async/instant.h"
#include "core/async/shared_future.h"
#include "core/contracts/runtime/clock_calibrator.h"

namespace movaro {

struct OutsideHosts;

class DiagnosticLog;
class HttpTransport;
class KeyValueStore;
class MonotonicClock;
class Scheduler;
class TunnelPlatform;

// Measures the clock offset by the engine's NTP probe, else by the "date" headers of three HTTPS
// sites that must agree; reuses a measurement for 1800 s unless the wall clock jumped.
class DefaultClockCalibrator final : public ClockCalibrator {
 public:
  static inline const QString kOffsetKey = QStringLiteral("movaro.clock.offsetMs");
  static inline const QString kMeasuredAtKey = QStringLiteral("movaro.clock.measuredAtWallMs");
  static constexpr std::chrono::seconds kReuseFor{1800};
  static constexpr std::chrono::seconds kMaxDrift{5};
  static constexpr std::chrono::seconds kNtpTimeout{3};
  static constexpr std::chrono::seconds kNtpGrace{2};
  static constexpr std::chrono::seconds kHttpTimeout{3};

  // The home pages of three large public sites, in a fixed order.
  static QList<QUrl> defaultHttpDateSources();

  struct Sources {
    // One comma-separated list, the same as the engine configuration's "ntp_server".
    QString ntpServers;
    QList<QUrl> httpDates;
    static Sources standard();
    // The NTP servers and HTTP Date sources of `hosts` (its own HTTP sources, else the defaults).
    static Sources of(const OutsideHosts& hosts);
  };

  DefaultClockCalibrator(HttpTransport& http, DiagnosticLog& log, MonotonicClock& clock, TunnelPlatform& platform,
                         KeyValueStore& store, Scheduler& scheduler, Sources sources = Sources::standard());
  ~DefaultClockCalibrator() override;

  std::optional<std::int64_t> offsetMs() const override;
  QCoro::Task<std::optional<std::int64_t>> ensureCalibrated() override;
  QCoro::Task<std::optional<std::int64_t>> recalibrate() override;
  std::optional<ClockReading> lastReading() const override;
  QString lastSummary() const override { return lastSummary_; }

  QString httpDateSummary() const { return httpDateSummary_; }

 private:
  QCoro::Task<std::optional<std::int64_t>> measureNow();
  QCoro::Task<std::optional<std::int64_t>> calibrateAndApply();
  QCoro::Task<std::optional<std::int64_t>> measure();
  QCoro::Task<std::optional<std::int64_t>> measureViaNtp();
  QCoro::Task<std::optional<std::int64_t>> measureViaHttpDate();
  QCoro::Task<std::optional<std::int64_t>> sampleHttpDate(QUrl url);
  std::optional<std::chrono::microseconds> wallClockDrift() const;

  HttpTransport& http_;
  DiagnosticLog& log_;
  MonotonicClock& clock_;
  TunnelPlatform& platform_;
  KeyValueStore& store_;
  Scheduler& scheduler_;
  Sources sources_;

  InFlight<std::optional<std::int64_t>> inFlight_;
  std::optional<std::chrono::microseconds> calibratedAt_;
  std::optional<Instant> calibratedWall_;
  QString lastSummary_ = QStringLiteral("not measured in this process");
  QString httpDateSummary_ = QStringLiteral("not attempted");
  std::optional<ClockReading> lastReading_;
  ClockSource source_ = ClockSource::ntp;
  bool certificateDateSeen_ = false;
  // A measurement in flight when the calibrator goes away must not touch it.
  Liveness alive_;
};

}  // namespace movaro
