/*
 * Measures how far the local wall clock is from outside time and applies that offset. measure
 * tries the platform's NTP probe when its capabilities allow it; otherwise, or when the probe
 * gives no answer, it samples the Date headers of the configured HTTPS sources and takes the
 * offset ClockMath says they agree on. calibrateAndApply stores the offset and its wall time,
 * passes the offset to the platform, and records monotonic and wall instants from which
 * wallClockDrift later tells whether the wall clock jumped. measureNow joins callers onto one
 * shared measurement, and ensureCalibrated reuses the stored offset while it is recent and drift
 * stays small.
 */
#include "core/runtime/default_clock_calibrator.h"

#include <algorithm>
#include <exception>

#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "core/async/settle.h"
#include "core/async/with_timeout.h"
#include "core/config/kernel_config_constants.h"
#include "core/config/outside_hosts.h"
#include "core/contracts/http_transport.h"
#include "core/contracts/monotonic_clock.h"
#include "core/contracts/tunnel_platform.h"
#include "core/diag/diagnostic_log.h"
#include "core/runtime/clock_math.h"
#include "core/storage/key_value_store.h"

namespace movaro {

namespace {

const QString kTag = QStringLiteral("clock");

QString u8(const char* text) { return QString::fromUtf8(text); }

}  // namespace

QList<QUrl> DefaultClockCalibrator::defaultHttpDateSources() {
  return {QUrl(u8("https://www.apple.com.cn/")), QUrl(u8("https://www.baidu.com/")), QUrl(u8("https://www.qq.com/"))};
}

DefaultClockCalibrator::Sources DefaultClockCalibrator::Sources::standard() {
  return Sources{KernelConfigConstants::standard().ntpServers, defaultHttpDateSources()};
}

DefaultClockCalibrator::Sources DefaultClockCalibrator::Sources::of(const OutsideHosts& hosts) {
  // An empty HTTP source list in hosts falls back to the defaults; NTP servers are taken as given.
  return Sources{hosts.constants.ntpServers,
                 hosts.httpDateSources.isEmpty() ? defaultHttpDateSources() : hosts.httpDateSources};
}

DefaultClockCalibrator::DefaultClockCalibrator(HttpTransport& http, DiagnosticLog& log, MonotonicClock& clock,
                                               TunnelPlatform& platform, KeyValueStore& store, Scheduler& scheduler,
                                               Sources sources)
    : http_(http),
      log_(log),
      clock_(clock),
      platform_(platform),
      store_(store),
      scheduler_(scheduler),
      sources_(std::move(sources)) {}

// Ending liveness first makes every measurement still awaiting return without touching members.
DefaultClockCalibrator::~DefaultClockCalibrator() { alive_.end(); }

// Read from the store, so an offset from an earlier run is returned even before this process has
// measured.
std::optional<std::int64_t> DefaultClockCalibrator::offsetMs() const { return store_.getInt(kOffsetKey); }

// Wall time elapsed minus monotonic time elapsed since the last calibration: wall moving 100 s
// while monotonic moves 40 s gives +60 s. Empty until a calibration has completed in this process.
std::optional<std::chrono::microseconds> DefaultClockCalibrator::wallClockDrift() const {
  if (!calibratedAt_ || !calibratedWall_) return std::nullopt;
  return (scheduler_.now() - *calibratedWall_) - (clock_.elapsed() - *calibratedAt_);
}

std::optional<ClockReading> DefaultClockCalibrator::lastReading() const {
  const auto drift = wallClockDrift();
  // A reading is offered only while the wall clock has drifted at most kMaxDrift (5 s) from
  // monotonic time since it was taken.
  if (!lastReading_ || !drift || std::chrono::abs(*drift) > kMaxDrift) return std::nullopt;
  return lastReading_;
}

QCoro::Task<std::optional<std::int64_t>> DefaultClockCalibrator::ensureCalibrated() {
  // A measurement already running is joined instead of trusting the cached value.
  if (inFlight_.isRunning()) co_return co_await measureNow();
  // With no calibration yet in this process there is no drift, and control falls through to a new
  // measurement.
  if (const auto drift = wallClockDrift()) {
    if (std::chrono::abs(*drift) > kMaxDrift) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*drift).count();
      log_.info(kTag, u8("wall clock moved by ") + QString::number(seconds) +
                          u8("s since last calibration; re-measuring"));
    } else if (clock_.elapsed() - *calibratedAt_ < kReuseFor) {
      co_return offsetMs();
    }
  }
  co_return co_await measureNow();
}

QCoro::Task<std::optional<std::int64_t>> DefaultClockCalibrator::recalibrate() { return measureNow(); }

QCoro::Task<std::optional<std::int64_t>> DefaultClockCalibrator::measureNow() {
  // Every caller joins the one measurement in flight.
  const SharedFuture<std::optional<std::int64_t>> future = inFlight_.join([this] { return calibrateAndApply(); });
  co_return co_await future;
}

QCoro::Task<std::optional<std::int64_t>> DefaultClockCalibrator::calibrateAndApply() {
  const auto alive = alive_.watch();
  auto [measured, failure] = co_await settle(measure());
  if (!alive) co_return std::nullopt;
  // The outer optional is empty when measure threw; the inner one is empty when no source
  // answered.
  const std::optional<std::int64_t> offset = measured ? *measured : std::nullopt;
  // After a throw the summary is replaced here; otherwise measure has already set it.
  if (failure) lastSummary_ = u8("failed: ") + describeException(failure);
  log_.info(kTag, lastSummary_);
  // A failed measurement returns the previously stored offset and leaves the calibration instants
  // unchanged.
  if (!offset) co_return offsetMs();

  // One wall instant serves the stored measuredAt value and calibratedWall_, so the two match.
  const Instant t = scheduler_.now();
  failure = (co_await settle(store_.setInt(kOffsetKey, *offset))).error;
  // The second write is skipped if the first failed; a store failure is only logged and does not
  // keep the offset from the platform.
  if (!failure) failure = (co_await settle(store_.setInt(kMeasuredAtKey, t.toMillisSinceEpoch()))).error;
  if (!alive) co_return offset;
  if (failure) {
    log_.warn(kTag, u8("persist offset failed: ") + describeException(failure));
    failure = nullptr;
  }
  failure = (co_await settle(platform_.setClockOffsetMs(*offset))).error;
  if (!alive) co_return offset;
  if (failure) log_.warn(kTag, u8("setClockOffsetMs failed: ") + describeException(failure));
  // The instants are set even when the platform refused the offset, so reuse is counted from this
  // measurement.
  calibratedAt_ = clock_.elapsed();
  calibratedWall_ = t;
  // The certificate flag only counts when the offset came from HTTP Date.
  lastReading_ = ClockReading{*offset, source_, source_ == ClockSource::httpDate && certificateDateSeen_};
  co_return offset;
}

QCoro::Task<std::optional<std::int64_t>> DefaultClockCalibrator::measure() {
  const auto alive = alive_.watch();
  QString ntpNote = u8("unavailable");
  if (platform_.capabilities().supportsNtpProbe) {
    const auto viaNtp = co_await measureViaNtp();
    if (!alive) co_return std::nullopt;
    if (viaNtp) {
      lastSummary_ = u8("ntp ok offset=") + QString::number(*viaNtp) + u8("ms");
      source_ = ClockSource::ntp;
      co_return viaNtp;
    }
    ntpNote = u8("no answer");
  }
  // From here the source is HTTP Date, whether or not the samples succeed.
  source_ = ClockSource::httpDate;
  const auto viaHttp = co_await measureViaHttpDate();
  if (!alive) co_return std::nullopt;
  if (viaHttp) {
    lastSummary_ = u8("http-date ok offset=") + QString::number(*viaHttp) + u8("ms (") + httpDateSummary_ + u8(")");
  } else {
    lastSummary_ = u8("failed: ntp=") + ntpNote + u8(", http-date=") + httpDateSummary_;
  }
  co_return viaHttp;
}

QCoro::Task<std::optional<std::int64_t>> DefaultClockCalibrator::measureViaNtp() {
  try {
    // The outer limit is the probe's own timeout plus grace, 3 + 2 = 5 s; a timeout or any other
    // throw counts as no answer.
    const QString answer = co_await withTimeout(scheduler_, kNtpTimeout + kNtpGrace,
                                                platform_.ntpProbe(sources_.ntpServers, kNtpTimeout));
    co_return ClockMath::parseNtpProbe(answer);
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<std::optional<std::int64_t>> DefaultClockCalibrator::measureViaHttpDate() {
  const auto alive = alive_.watch();
  certificateDateSeen_ = false;
  // Every sample task is created before the first one is awaited; a sample that throws counts as
  // missing.
  QList<SharedFuture<std::optional<std::int64_t>>> running;
  for (const QUrl& url : sources_.httpDates) {
    running.append(SharedFuture<std::optional<std::int64_t>>::fromTask(sampleHttpDate(url)));
  }
  QList<std::int64_t> kept;
  for (const auto& sample : running) {
    std::optional<std::int64_t> value;
    try {
      value = co_await sample;
    } catch (...) {
      value.reset();
    }
    if (!alive) co_return std::nullopt;
    if (value) kept.append(*value);
  }
  // The sorted copy only feeds the summary text; agreedOffset receives the samples in source
  // order.
  QList<std::int64_t> sorted = kept;
  std::sort(sorted.begin(), sorted.end());
  QStringList listed;
  for (const std::int64_t value : sorted) listed.append(QString::number(value));
  // Reads like "2/3 samples [-120, 85]": answered count, configured count, sorted values.
  httpDateSummary_ = QString::number(kept.size()) + u8("/") + QString::number(sources_.httpDates.size()) +
                     u8(" samples [") + listed.join(u8(", ")) + u8("]");
  if (certificateDateSeen_) httpDateSummary_ += u8(" (certificate date error seen)");
  co_return ClockMath::agreedOffset(kept);
}

QCoro::Task<std::optional<std::int64_t>> DefaultClockCalibrator::sampleHttpDate(QUrl url) {
  const auto alive = alive_.watch();
  HttpRequestSpec request;
  request.method = HttpMethod::head;
  request.uri = url;
  // Asks caches not to answer, so the Date header comes from the server.
  request.headers.insert(u8("Cache-Control"), u8("no-cache"));
  // The same 3 s bound covers connect, response and the whole request.
  request.connectTimeout = kHttpTimeout;
  request.responseTimeout = kHttpTimeout;
  request.totalTimeout = kHttpTimeout;
  const Instant t0 = scheduler_.now();
  std::optional<HttpResult> result;
  bool certificateDate = false;
  try {
    result = co_await http_.send(request);
  } catch (const HttpTransportException& error) {
    // Only a transport error flagged as a certificate date problem is remembered; any other error
    // just leaves no result.
    certificateDate = error.isCertificateDate();
  } catch (...) {
  }
  if (!alive) co_return std::nullopt;
  if (certificateDate) certificateDateSeen_ = true;
  if (!result) co_return std::nullopt;
  const Instant t1 = scheduler_.now();
  const auto header = result->header(u8("date"));
  if (!header) co_return std::nullopt;
  const auto date = ClockMath::parseHttpDate(*header);
  if (!date) co_return std::nullopt;
  // The server's Date is compared with the midpoint of send and receive to halve the round-trip
  // bias: t0 = 10.0 s and t1 = 10.4 s give 10.2 s.
  const Instant midpoint = t0 + std::chrono::microseconds((t1 - t0).count() / 2);
  co_return ClockMath::milliseconds(static_cast<double>((*date - midpoint).count()) / 1e6);
}

}  // namespace movaro
