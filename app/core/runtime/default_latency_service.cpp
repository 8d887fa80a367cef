/*
 * Measures per-node latency, both in whole rounds and in smaller probes for chosen tags, and
 * publishes results as `LatencySnapshot`s to listeners. A round runs the platform's pre-connect
 * URL test when the tunnel is down, or asks the running tunnel to test every node when it is up.
 * `roundGeneration_` is bumped by each new round and by `abandon()`, and each step after an await
 * checks it together with the `alive_` watch, so superseded or orphaned work returns without
 * touching state. Only one round runs at a time: later callers share the `inFlight_` future.
 * Probes start their own pre-connect test but hand over to following a round's published results
 * once one runs, and each finished round appends a text entry to the latency log.
 */
#include "core/async/settle.h"
#include "core/runtime/default_latency_service.h"

#include <algorithm>

#include <QDateTime>
#include <QStringList>

#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "core/async/with_timeout.h"
#include "core/contracts/monotonic_clock.h"
#include "core/contracts/runtime/clock_calibrator.h"
#include "core/contracts/runtime/connection_config_source.h"
#include "core/contracts/runtime/connection_service.h"
#include "core/contracts/tunnel_platform.h"
#include "core/diag/diagnostic_log.h"

namespace movaro {

namespace {

const QString kTag = QStringLiteral("latency");
// Key in a reasons hash for an error that covers the whole round rather than one tag; `writeLog`
// prints it as the "error:" line.
const QString kAll = QStringLiteral("*");

QString u8(const char* text) { return QString::fromUtf8(text); }

QString wholeSeconds(std::chrono::microseconds duration) {
  return QString::number(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// Rounds up for positive `d`, e.g. 25 nodes in groups of 10 gives 3.
int ceilDiv(int n, int d) { return (n + d - 1) / d; }

// The result always lies between 55 and 310 seconds, e.g. 20 is raised to 45 and becomes 55.
std::chrono::seconds withMargin(int seconds) { return std::chrono::seconds(std::clamp(seconds, 45, 300) + 10); }

// True for an empty tag set.
bool coversAll(const QHash<QString, int>& results, const QSet<QString>& tags) {
  return std::all_of(tags.begin(), tags.end(), [&results](const QString& tag) { return results.contains(tag); });
}

}  // namespace

// Worked example: 25 nodes gives 24 * 3 + 15 = 87, inside the clamp, so the deadline is 97
// seconds; zero or negative counts give 55, the same as the smallest clamped value.
std::chrono::seconds latencyDeadline(int nodes) {
  if (nodes < 1) return std::chrono::seconds(55);
  return withMargin(24 * ceilDiv(nodes, 10) + 15);
}

// Same formula in groups of 8: 20 nodes gives 24 * 3 + 15 = 87, so 97 seconds; 0 nodes gives 15,
// raised to 45, so 55.
std::chrono::seconds viaTunnelLatencyDeadline(int nodes) {
  return withMargin(nodes > 0 ? 24 * ceilDiv(nodes, 8) + 15 : 15);
}

DefaultLatencyService::DefaultLatencyService(Dependencies dependencies)
    : calibrator_(dependencies.calibrator),
      configSource_(dependencies.configSource),
      connection_(dependencies.connection),
      log_(dependencies.log),
      clock_(dependencies.clock),
      platform_(dependencies.platform),
      scheduler_(dependencies.scheduler) {
  // The subscription is held in `connectionChanges_` and cancelled in the destructor.
  connectionChanges_ = connection_.changes([this](const ConnectionSnapshot& s) { onConnectionChanged(s); });
}

DefaultLatencyService::~DefaultLatencyService() {
  // Ending liveness first makes every suspended coroutine see its watch as false and return
  // without touching members.
  alive_.end();
  connectionChanges_.cancel();
}

void DefaultLatencyService::info(const QString& message) { log_.info(kTag, message); }
void DefaultLatencyService::warn(const QString& message) { log_.warn(kTag, message); }

bool DefaultLatencyService::isUp() const { return connection_.snapshot().phase == ConnectionLayerPhase::on; }

// `inFlight_` can still hold the future of an abandoned round, so it only counts while its
// generation is the current one.
bool DefaultLatencyService::roundInFlight() const {
  return inFlight_.has_value() && inFlightGeneration_ == roundGeneration_;
}

// ---------------------------------------------------------------------------------------------
// Publishing

void DefaultLatencyService::publish(LatencySnapshot snapshot) {
  snapshot_ = std::move(snapshot);
  changes_.publish(snapshot_);
}

void DefaultLatencyService::publishRound(LatencyRoundState::Fields round, Results results) {
  publish(LatencySnapshot(LatencyRoundState(std::move(round)), std::move(results)));
}

// Does nothing when no round is running or requested; otherwise keeps kind, truncation and results
// while clearing the running flag and the requester.
void DefaultLatencyService::finishRound() {
  const LatencyRoundState& round = snapshot_.round();
  if (!round.running() && !round.requestedBy()) return;
  publishRound({false, round.kind(), std::nullopt, round.truncated()}, snapshot_.results());
}

// Bumping the generation makes every pending step of the current round return at its next check; a
// round with no kind yet is treated as pre-connect.
void DefaultLatencyService::abandon() {
  ++roundGeneration_;
  if (snapshot_.round().kind() == LatencyRoundKind::viaTunnel) {
    cancelConnectedTest();
  } else {
    cancelPreconnectTest();
  }
}

void DefaultLatencyService::cancelPreconnectTest() {
  // Cancellation runs detached so callers never wait on it, and its errors are swallowed.
  detach([](QCoro::Task<> cancel) -> QCoro::Task<> {
    try {
      co_await std::move(cancel);
    } catch (...) {
    }
  }(platform_.cancelPreconnectUrlTest()));
}

void DefaultLatencyService::cancelConnectedTest() {
  detach([](QCoro::Task<> cancel) -> QCoro::Task<> {
    try {
      co_await std::move(cancel);
    } catch (...) {
    }
  }(platform_.cancelConnectedUrlTest()));
}

void DefaultLatencyService::clearResults() {
  const LatencyRoundState& round = snapshot_.round();
  // Abandons only when a round is active or requested, then publishes an empty snapshot, dropping
  // results.
  if (round.running() || round.requestedBy()) abandon();
  publish(LatencySnapshot());
}

void DefaultLatencyService::onConnectionChanged(const ConnectionSnapshot& snapshot) {
  const bool up = snapshot.phase == ConnectionLayerPhase::on;
  // A probe uses the pre-connect test, so once the tunnel is up it is stopped; resetting
  // `currentProbe_` makes `probeRun` see itself superseded.
  if (up && currentProbe_) {
    info(u8("tunnel came up during a check probe; probe stopped"));
    currentProbe_.reset();
    cancelPreconnectTest();
  }
  // Taken as a copy because the publishes below replace `snapshot_`.
  const LatencyRoundState round = snapshot_.round();
  if (!round.running()) return;
  // Pre-connect results are discarded when the tunnel comes up, while a via-tunnel round that
  // loses the tunnel keeps its results and only resets the round state.
  if (up && round.kind() == LatencyRoundKind::preconnect) {
    info(u8("tunnel came up during a pre-connect round; results discarded"));
    abandon();
    publish(LatencySnapshot());
  } else if (!up && round.kind() == LatencyRoundKind::viaTunnel) {
    info(u8("tunnel went away during a via-tunnel round; stopped"));
    abandon();
    publish(LatencySnapshot(LatencyRoundState(), snapshot_.results()));
  }
}

// ---------------------------------------------------------------------------------------------
// Rounds

QCoro::Task<> DefaultLatencyService::runRound(std::optional<QString> requestedBy) {
  // A second caller joins the running round and waits on the same future; its own `requestedBy` is
  // ignored.
  if (roundInFlight()) {
    const SharedFuture<void> running = *inFlight_;
    co_await running;
    co_return;
  }
  // The detached wrapper settles the round, clears `inFlight_` only if it still holds this future
  // because a newer round may have replaced it, and completes or fails `done` so every waiter
  // resumes with the round's outcome.
  const int generation = ++roundGeneration_;
  Completer<void> done;
  const SharedFuture<void> future = done.future();
  inFlight_ = future;
  inFlightGeneration_ = generation;
  detach([](DefaultLatencyService* self, Liveness::Watch alive, QCoro::Task<> round, Completer<void> done,
            SharedFuture<void> future) -> QCoro::Task<> {
    const std::exception_ptr error = (co_await settle(std::move(round))).error;
    if (alive && self->inFlight_ == future) self->inFlight_.reset();
    if (error) {
      done.fail(error);
    } else {
      done.complete();
    }
  }(this, alive_.watch(), run(generation, std::move(requestedBy)), std::move(done), future));
  co_await future;
}

QCoro::Task<> DefaultLatencyService::run(int generation, std::optional<QString> requestedBy) {
  const auto alive = alive_.watch();
  const std::exception_ptr error = (co_await settle(runRound(generation, std::move(requestedBy)))).error;
  if (!alive) co_return;
  // Only the current round finishes the snapshot; an abandoned one leaves it to whatever
  // superseded it. The error is rethrown after that, so a failed round never stays marked as
  // running.
  if (generation == roundGeneration_) finishRound();
  if (error) std::rethrow_exception(error);
}

QCoro::Task<> DefaultLatencyService::runRound(int generation, std::optional<QString> requestedBy) {
  const auto alive = alive_.watch();
  // With the tunnel down, a round needs pre-connect support and at least one connectable tag;
  // otherwise it ends without publishing. While the clock is calibrated it publishes a requested,
  // not yet running state, and a calibration failure is only logged.
  if (!isUp()) {
    // Nothing to measure: the round ends at once.
    if (!platform_.capabilities().supportsPreconnectUrlTest || configSource_.connectableTags().isEmpty())
      co_return;
    publishRound({false, std::nullopt, requestedBy, false}, snapshot_.results());
    const std::exception_ptr calibration = (co_await settle(calibrator_.ensureCalibrated())).error;
    if (!alive) co_return;
    if (calibration) warn(u8("clock calibration threw: ") + describeException(calibration));
    if (generation != roundGeneration_) co_return;
  }
  // Checked again because the tunnel may have come up during calibration.
  if (isUp()) {
    co_await viaTunnel(generation);
  } else {
    co_await preconnect(generation);
  }
}

QCoro::Task<> DefaultLatencyService::preconnect(int generation) {
  const auto alive = alive_.watch();
  const auto moved = [this, generation] { return generation != roundGeneration_; };
  const int nodes = static_cast<int>(configSource_.connectableTags().size());
  if (nodes == 0) co_return;

  // A config failure is logged and the round ends; `run` then clears the requested state.
  const auto [config, configError] = co_await settle(configSource_.prepare(std::nullopt, std::nullopt));
  if (!alive) co_return;
  if (configError) {
    warn(u8("preconnect config not available: ") + describeException(configError));
    co_return;
  }
  if (moved()) co_return;
  // Results are cleared when the round starts running.
  publishRound({true, LatencyRoundKind::preconnect, std::nullopt, false}, {});

  const std::optional<NetworkSnapshot> network = co_await currentNetwork();
  if (!alive || moved()) co_return;
  {
    PreconnectUrlTestRequest request;
    request.config = config->configJson;
    // An unknown network counts as not cellular.
    request.cellular = network && network->kind == NetworkKind::cellular;
    request.clockOffsetMs = calibrator_.offsetMs();
    const std::exception_ptr error =
        (co_await settle(platform_.startPreconnectUrlTest(std::move(request)))).error;
    if (!alive || moved()) co_return;
    // A start failure still gets a latency log entry, with its reason under `kAll`.
    if (error) {
      warn(u8("startPreconnectUrlTest failed: ") + describeException(error));
      LogEntry entry;
      entry.network = network;
      entry.reasons.insert(kAll, describeException(error));
      entry.settings = u8("start failed");
      co_await writeLog(std::move(entry));
      co_return;
    }
  }

  // Measured on the monotonic clock from after the test started, e.g. 97 seconds for 25 nodes.
  const std::chrono::seconds limit = latencyDeadline(nodes);
  const Duration deadline = clock_.elapsed() + limit;
  Results results;
  QHash<QString, QString> why;
  bool truncated = false;
  // Each poll waits `kPollInterval` and is bounded by `kPollTimeout`; a failed poll is retried
  // until the deadline, after which the round is marked truncated.
  for (;;) {
    co_await scheduler_.delay(kPollInterval);
    if (!alive || moved()) co_return;
    auto [progress, error] = co_await settle(withTimeout(scheduler_, kPollTimeout, platform_.pollPreconnectUrlTest()));
    if (!alive || moved()) co_return;
    if (error) {
      warn(u8("pollPreconnectUrlTest failed: ") + describeException(error));
      if (clock_.elapsed() < deadline) continue;
      why = co_await reasons();
      if (!alive || moved()) co_return;
      cancelPreconnectTest();
      warn(u8("preconnect latency truncated at ") + wholeSeconds(limit) + u8("s (polling kept failing)"));
      truncated = true;
      break;
    }
    // Each progress report replaces the results wholesale and is republished with the round state
    // unchanged.
    results = progress->results;
    publish(LatencySnapshot(snapshot_.round(), results));
    // When the platform reports it is done, the test has ended by itself, so only the reasons are
    // fetched and nothing is cancelled.
    if (progress->done) {
      why = co_await reasons();
      if (!alive || moved()) co_return;
      break;
    }
    if (clock_.elapsed() >= deadline) {
      why = co_await reasons();
      if (!alive || moved()) co_return;
      cancelPreconnectTest();
      warn(u8("preconnect latency truncated at ") + wholeSeconds(limit) + u8("s"));
      truncated = true;
      break;
    }
  }

  // The final state is published before the setup read and log write, so listeners do not wait on
  // them; the setup text stays "unknown" if the read fails or times out.
  publishRound({false, LatencyRoundKind::preconnect, std::nullopt, truncated}, results);
  QString setup = u8("unknown");
  try {
    setup = co_await withTimeout(scheduler_, kPollTimeout, platform_.preconnectUrlTestSetup());
  } catch (...) {
  }
  if (!alive) co_return;
  LogEntry entry{network, why, results, setup, truncated, false};
  co_await writeLog(std::move(entry));
}

QCoro::Task<> DefaultLatencyService::viaTunnel(int generation) {
  const auto alive = alive_.watch();
  // Without support the round returns at once, and `run` then finishes it.
  if (!platform_.capabilities().supportsConnectedUrlTest) co_return;
  publishRound({true, LatencyRoundKind::viaTunnel, std::nullopt, false}, {});
  const std::chrono::seconds limit = viaTunnelLatencyDeadline(static_cast<int>(configSource_.connectableTags().size()));
  Results results;
  QHash<QString, QString> why;
  bool truncated = false;
  // One call bounded by the whole-round limit: a timeout marks the round truncated and cancels the
  // test, any other error is recorded under `kAll`, and results stay empty unless an answer
  // arrived.
  auto [answer, error] = co_await settle(withTimeout(scheduler_, limit, platform_.connectedUrlTestAll()));
  if (!alive || generation != roundGeneration_) co_return;
  const bool timedOut = error && isTimeout(error);
  if (answer) results = std::move(*answer);
  if (timedOut) {
    why.insert(kAll, u8("no answer within ") + wholeSeconds(limit) + u8("s"));
    cancelConnectedTest();
    warn(u8("via-tunnel latency truncated at ") + wholeSeconds(limit) + u8("s"));
    truncated = true;
  } else if (error) {
    why.insert(kAll, describeException(error));
  }
  publishRound({false, LatencyRoundKind::viaTunnel, std::nullopt, truncated}, results);
  // The network is read only for the log, after results are already published.
  const std::optional<NetworkSnapshot> network = co_await currentNetwork();
  if (!alive) co_return;
  LogEntry entry{network, why, results, u8("tunnel kernel urlTestAll"), truncated, true};
  co_await writeLog(std::move(entry));
}

// ---------------------------------------------------------------------------------------------
// Probes

QCoro::Task<QHash<QString, int>> DefaultLatencyService::probe(QStringList tags, CancelToken cancel,
                                                              Scheduler::Duration budget) {
  // An empty tag list returns an empty map without touching the platform.
  if (tags.isEmpty()) co_return {};
  const auto alive = alive_.watch();
  const QSet<QString> wanted(tags.begin(), tags.end());
  const Duration deadline = clock_.elapsed() + budget;
  // While a round runs, the probe reads the round's published results instead of starting a
  // competing test.
  if (roundInFlight()) {
    QCoro::Task<Results> following = follow(wanted, deadline, cancel, Results());
    co_return co_await std::move(following);
  }
  // Each probe takes a new number, which makes any older probe see itself superseded; the marker
  // is cleared only if it still belongs to this probe.
  const int number = ++probeCounter_;
  currentProbe_ = number;
  auto [results, error] = co_await settle(probeRun(wanted, deadline, cancel, number));
  if (alive && currentProbe_ == number) currentProbe_.reset();
  if (error) std::rethrow_exception(error);
  co_return *results;
}

QCoro::Task<QHash<QString, int>> DefaultLatencyService::probeRun(QSet<QString> wanted, Duration deadline,
                                                                 CancelToken cancel, int number) {
  const auto alive = alive_.watch();
  const auto superseded = [this, number] { return currentProbe_ != number; };
  const auto stopped = [&cancel, &superseded] { return cancel.isCancelled() || superseded(); };

  // Config errors are not settled here, so they propagate to `probe`, which rethrows them.
  QCoro::Task<PreparedConfig> preparing = configSource_.prepare(std::nullopt, wanted);
  const PreparedConfig config = co_await std::move(preparing);
  if (!alive || stopped()) co_return {};
  // The round check is repeated after each await, because a round may have started meanwhile.
  if (roundInFlight()) {
    QCoro::Task<Results> following = follow(wanted, deadline, cancel, Results());
    co_return co_await std::move(following);
  }
  const std::optional<NetworkSnapshot> network = co_await currentNetwork();
  if (!alive || stopped()) co_return {};
  if (roundInFlight()) {
    QCoro::Task<Results> following = follow(wanted, deadline, cancel, Results());
    co_return co_await std::move(following);
  }

  PreconnectUrlTestRequest request;
  request.config = config.configJson;
  request.cellular = network && network->kind == NetworkKind::cellular;
  request.clockOffsetMs = calibrator_.offsetMs();
  co_await platform_.startPreconnectUrlTest(std::move(request));
  if (!alive) co_return {};

  Results measured;
  // Bounded by the caller's budget; the delay also ends early when the token is cancelled.
  while (clock_.elapsed() < deadline) {
    co_await scheduler_.delay(kPollInterval, cancel);
    if (!alive) co_return measured;
    if (stopped()) {
      // Cancelled by its caller: the test is the probe's own unless a round or a newer probe took it.
      if (!roundInFlight() && !superseded()) cancelPreconnectTest();
      co_return measured;
    }
    // Hands over to the round, carrying the results measured so far.
    if (roundInFlight()) {
      QCoro::Task<Results> following = follow(wanted, deadline, cancel, measured);
      co_return co_await std::move(following);
    }
    auto [progress, error] = co_await settle(withTimeout(scheduler_, kPollTimeout, platform_.pollPreconnectUrlTest()));
    if (!alive) co_return measured;
    if (error) warn(u8("check probe poll failed: ") + describeException(error));
    if (stopped()) co_return measured;
    if (roundInFlight()) {
      QCoro::Task<Results> following = follow(wanted, deadline, cancel, measured);
      co_return co_await std::move(following);
    }
    // Results are rebuilt from each report, filtered to the wanted tags, and returned early once
    // every wanted tag has a value or the platform reports done.
    if (progress) {
      measured.clear();
      for (auto it = progress->results.cbegin(); it != progress->results.cend(); ++it) {
        if (wanted.contains(it.key())) measured.insert(it.key(), it.value());
      }
      if (progress->done || coversAll(measured, wanted)) co_return measured;
    }
  }
  // The budget ran out, so the probe's own test is cancelled and partial results are returned.
  cancelPreconnectTest();
  co_return measured;
}

// Merges the round's published results for the wanted tags into `found`, e.g. wanted {a, b} with
// initial {a: 120} and published {b: 80, c: 90} gives {a: 120, b: 80} and returns at once. It also
// returns when the round ends, the token is cancelled or the deadline passes.
QCoro::Task<QHash<QString, int>> DefaultLatencyService::follow(QSet<QString> wanted, Duration deadline,
                                                               CancelToken cancel, Results initial) {
  const auto alive = alive_.watch();
  Results found = std::move(initial);
  for (;;) {
    const Results& current = snapshot_.results();
    for (auto it = current.cbegin(); it != current.cend(); ++it) {
      if (wanted.contains(it.key())) found.insert(it.key(), it.value());
    }
    if (coversAll(found, wanted)) co_return found;
    if (!roundInFlight() || cancel.isCancelled() || clock_.elapsed() >= deadline) co_return found;
    co_await scheduler_.delay(kPollInterval, cancel);
    if (!alive) co_return found;
  }
}

// ---------------------------------------------------------------------------------------------
// Platform reads and the latency log

QCoro::Task<std::optional<NetworkSnapshot>> DefaultLatencyService::currentNetwork() {
  // Any failure or timeout gives nullopt, which the log shows as an unknown network.
  try {
    co_return co_await withTimeout(scheduler_, kNetworkTimeout, platform_.currentNetwork());
  } catch (...) {
    co_return std::nullopt;
  }
}

// Failure gives an empty hash, so each failed tag is logged with "no reason given".
QCoro::Task<QHash<QString, QString>> DefaultLatencyService::reasons() {
  try {
    co_return co_await withTimeout(scheduler_, kPollTimeout, platform_.preconnectUrlTestReasons());
  } catch (...) {
    co_return QHash<QString, QString>{};
  }
}

QCoro::Task<> DefaultLatencyService::writeLog(LogEntry entry) {
  const auto alive = alive_.watch();
  QStringList lines;
  // The timestamp comes from the scheduler's clock, written in UTC.
  lines.append(scheduler_.now().toDateTime().toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")) +
               u8(" latency probe (") + (entry.viaTunnel ? u8("via tunnel") : u8("pre-connect")) + u8(")"));
  lines.append(u8("settings: ") + entry.settings);
  if (entry.network) {
    lines.append(u8("network: ") + toName(entry.network->kind) + (entry.network->expensive ? u8(" (expensive)") : QString()));
  } else {
    lines.append(u8("network: unknown"));
  }
  lines.append(u8("clock: ") + calibrator_.lastSummary());
  if (entry.reasons.contains(kAll)) lines.append(u8("error: ") + entry.reasons.value(kAll));
  if (entry.truncated) lines.append(u8("truncated: deadline reached before the kernel reported done"));

  QList<std::pair<int, QString>> measured;
  QStringList failed;
  for (auto it = entry.results.cbegin(); it != entry.results.cend(); ++it) {
    // Only positive values count as measured; zero or negative values count as failed.
    if (it.value() > 0) {
      measured.append({it.value(), it.key()});
    } else {
      failed.append(it.key());
    }
  }
  // Equal milliseconds are ordered by tag, so the same results always read the same.
  std::sort(measured.begin(), measured.end());
  failed.sort(Qt::CaseSensitive);
  // Every entry is either ok or failed, so ok plus failed equals total.
  lines.append(u8("result: ok=") + QString::number(measured.size()) + u8(" failed=") + QString::number(failed.size()) +
               u8(" total=") + QString::number(entry.results.size()));
  for (const auto& [ms, tag] : measured) lines.append(u8("  ") + tag + u8("  ") + QString::number(ms) + u8("ms"));
  for (const QString& tag : failed) {
    lines.append(u8("  ") + tag + u8("  failed (") + entry.reasons.value(tag, u8("no reason given")) + u8(")"));
  }

  // A write failure is only logged while the service is still alive.
  const std::exception_ptr error = (co_await settle(log_.writeLatencyLog(lines.join(u'\n')))).error;
  if (error && alive) warn(u8("write latency.log failed: ") + describeException(error));
}

}  // namespace movaro
