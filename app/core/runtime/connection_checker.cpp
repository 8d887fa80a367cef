#include "core/runtime/connection_checker.h"

#include <array>
#include <stdexcept>
#include <vector>

#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "core/async/settle.h"
#include "core/async/shared_future.h"
#include "core/async/timer.h"
#include "core/async/with_timeout.h"
#include "core/contracts/http_transport.h"
#include "core/contracts/runtime/clock_calibrator.h"
#include "core/contracts/runtime/latency_service.h"
#include "core/contracts/tunnel_platform.h"
#include "core/contracts/unsupported_operation_error.h"
#include "core/diag/diagnostic_log.h"
#include "core/runtime/connection_check_rules.h"
#include "core/runtime/local_calendar.h"

namespace movaro {

namespace {

using Rules = ConnectionCheckRules;
using std::chrono::milliseconds;
using std::chrono::seconds;

const QString kTag = QStringLiteral("conncheck");

// Raised inside a run's tasks once the run has stopped: they unwind without effect.
class RunStopped : public std::runtime_error {
 public:
  RunStopped() : std::runtime_error("the connection check has stopped") {}
};

// Awaits `work`, for at most `limit` when one is given (then TimeoutError), and gives up with
// RunStopped as soon as `stop` is cancelled. Work that loses keeps running on its own and its late
// outcome is dropped, so nothing a run awaits outlives the run.
template <typename T>
QCoro::Task<T> bounded(Scheduler& scheduler, CancelToken stop, std::optional<Scheduler::Duration> limit,
                       QCoro::Task<T> work) {
  auto race = std::make_shared<detail::TimeoutRace<T>>();
  detach(detail::runTimeoutWork<T>(race, std::move(work)));
  auto stopped = std::make_shared<bool>(false);
  if (!race->finished) {
    Timer deadline;
    if (limit) {
      deadline = scheduler.singleShot(*limit, [race] {
        if (race->finished) return;
        race->timedOut = true;
        race->wake();
      });
    }
    Registration onStop = stop.onCancelled([race, stopped] {
      if (race->finished) return;
      *stopped = true;
      race->timedOut = true;
      race->wake();
    });
    detail::TimeoutAwaiter<T> awaiter{race};
    co_await std::move(awaiter);
  }
  if (!race->finished) {
    if (*stopped) throw RunStopped();
    throw TimeoutError(*limit);
  }
  if (race->error) std::rethrow_exception(race->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*race->value);
}

QString nameOf(AccessOutcome outcome) {
  static const std::array<const char*, 3> names{"ok", "failed", "timedOut"};
  return QString::fromLatin1(names[static_cast<std::size_t>(outcome)]);
}

CheckRow runningRow() {
  CheckRow row;
  row.state = CheckRowState::running;
  row.detail = QString::fromUtf16(u"检查中…");
  return row;
}

CheckRow waitingRow() {
  CheckRow row;
  row.state = CheckRowState::waiting;
  return row;
}

CheckRow& rowIn(ConnectionCheckReport& report, CheckSlot slot) {
  switch (slot) {
    case CheckSlot::localNetwork:
      return report.localNetwork;
    case CheckSlot::subscriptions:
      return report.subscriptions;
    case CheckSlot::currentNode:
      return report.currentNode;
    case CheckSlot::proxy:
      break;
  }
  return report.proxy;
}

constexpr std::array<CheckSlot, 4> kSlots{CheckSlot::localNetwork, CheckSlot::subscriptions, CheckSlot::currentNode,
                                          CheckSlot::proxy};

void ignoreFailure(std::exception_ptr) {}

}  // namespace

ConnectionCheckTargets ConnectionCheckTargets::from(const KernelConfigConstants& constants) {
  return ConnectionCheckTargets{Rules::physicalProbeRequest(constants), QUrl(constants.noContentUrl),
                                QUrl(constants.captivePortalHttpsUrl)};
}

// One check, from `run` to its end. Slot tasks hold the run alive; token callbacks and timers
// hold it weakly.
class CheckRun final : public ConnectionCheckSource, public std::enable_shared_from_this<CheckRun> {
 public:
  struct Services {
    TunnelPlatform& platform;
    HttpTransport& http;
    LatencyService& latency;
    ClockCalibrator& calibrator;
    DiagnosticLog& log;
    Scheduler& scheduler;
  };

  CheckRun(Services services, KernelConfigConstants constants, ConnectionCheckContext context)
      : s_(services),
        constants_(std::move(constants)),
        targets_(ConnectionCheckTargets::from(constants_)),
        calendar_(services.scheduler),
        context_(std::move(context)),
        caps_(services.platform.capabilities()),
        phase_(Rules::checkPhaseOf(context_.snapshot)),
        lastFailure_(Rules::lastFailureOf(context_.snapshot)),
        startedAt_(services.scheduler.now()),
        localOutcome_(localCompleter_.future()),
        latestFacts_(context_.subscriptionFacts) {
    ConnectionCheckReport first;
    first.localNetwork = first.subscriptions = first.currentNode = first.proxy = runningRow();
    first.phase = phase_;
    first.pending = true;
    report_ = std::make_shared<const ConnectionCheckReport>(first);
  }

  void attach(const CancelToken& caller) {
    std::weak_ptr<CheckRun> weak = weak_from_this();
    runTokenWatch_ = runToken_.onCancelled([weak] {
      if (auto run = weak.lock(); run && run->listener_) run->finishCancelled();
    });
    callerWatch_ = caller.onCancelled([weak] {
      if (auto run = weak.lock()) run->runToken_.cancel();
    });
  }

  void listen(ConnectionCheckListener listener) override {
    if (listened_) throw std::logic_error("a connection check stream takes one listener");
    listened_ = true;
    listener_ = std::move(listener);
    auto keep = shared_from_this();
    if (runToken_.isCancelled()) {
      // Superseded before anyone listened: end at once, as a cancelled check.
      finishCancelled();
    } else {
      work();
    }
  }

  // The listener went away: stop without a final report or a log entry.
  void abandon() override {
    auto keep = shared_from_this();
    if (cancelled_ || finished_) return;
    cancelled_ = true;
    listener_.reset();
    abortWork();
    runToken_.cancel();
    teardown();
  }

 private:
  struct LocalOutcome {
    CheckRow row;
    std::optional<PhysicalProbeResult> probe;
  };
  // The subscriptions slot's 16 s deadline, which may fire before the probe starts.
  struct Deadline {
    bool fired = false;
    std::function<void()> onFire;
  };

  bool stopped() const { return cancelled_ || finished_ || runToken_.isCancelled(); }
  Instant now() const { return s_.scheduler.now(); }
  void note(const QString& text) { notes_.append(text); }
  void warn(const QString& text) { s_.log.warn(kTag, text); }

  template <typename T>
  QCoro::Task<T> bound(std::optional<Scheduler::Duration> limit, QCoro::Task<T> work) {
    return bounded<T>(s_.scheduler, runToken_, limit, std::move(work));
  }

  void addTimer(Scheduler::Duration delay, std::function<void(CheckRun&)> callback) {
    std::weak_ptr<CheckRun> weak = weak_from_this();
    timers_.push_back(s_.scheduler.singleShot(delay, [weak, callback] {
      if (auto run = weak.lock()) callback(*run);
    }));
  }

  void emitReport(const CheckReportPtr& report) {
    if (listener_ && listener_->onReport) listener_->onReport(report);
  }

  void close() {
    if (!listener_) return;
    auto onDone = std::move(listener_->onDone);
    listener_.reset();
    if (onDone) onDone();
  }

  // --- the work
  void work() {
    emitReport(report_);
    QString line = QStringLiteral("phase=") + toName(phase_) + QStringLiteral(" method=") + toName(context_.tunnelMethod);
    if (lastFailure_) line += QStringLiteral(" lastFailure=") + toName(*lastFailure_);
    note(line);
    addTimer(seconds(45), [](CheckRun& run) { run.onGlobalLimit(); });
    auto keep = shared_from_this();
    detach(guard(keep, CheckSlot::localNetwork, localNetwork(keep)), ignoreFailure);
    detach(guard(keep, CheckSlot::subscriptions, subscriptions(keep)), ignoreFailure);
    detach(guard(keep, CheckSlot::currentNode, currentLine(keep)), ignoreFailure);
    detach(guard(keep, CheckSlot::proxy, proxy(keep)), ignoreFailure);
  }

  QCoro::Task<> guard([[maybe_unused]] std::shared_ptr<CheckRun> keep, CheckSlot slot, QCoro::Task<> task) {
    const std::exception_ptr error = (co_await movaro::settle(std::move(task))).error;
    if (!error || failedWith<RunStopped>(error)) co_return;
    warn(toName(slot) + QStringLiteral(" task threw: ") + describeException(error));
    if (!settled_[static_cast<std::size_t>(slot)]) settle(slot, Rules::row(QStringLiteral("check.timeout")));
  }

  // --- local network
  LocalOutcome outcomeOf(const std::optional<NetworkSnapshot>& network, const std::optional<PhysicalProbeResult>& probe) {
    return LocalOutcome{Rules::localNetworkRow(caps_.kind, probe, network, constants_), probe};
  }

  QCoro::Task<LocalOutcome> measureLocal([[maybe_unused]] std::shared_ptr<CheckRun> keep,
                                         std::shared_ptr<std::optional<NetworkSnapshot>> network) {
    try {
      *network = co_await bound(seconds(3), s_.platform.currentNetwork());
    } catch (const RunStopped&) {
      throw;
    } catch (...) {
    }
    const bool allowed = (!*network || (*network)->kind != NetworkKind::none) && phase_ != CheckPhase::connecting &&
                         phase_ != CheckPhase::disconnecting && caps_.physicalProbe != PhysicalProbeSupport::none &&
                         !(phase_ == CheckPhase::connected && caps_.physicalProbe == PhysicalProbeSupport::whenDisconnected);
    std::optional<PhysicalProbeResult> result;
    if (allowed) {
      try {
        result = co_await bound(std::nullopt, s_.platform.physicalProbe(targets_.physicalProbe, runToken_));
      } catch (const RunStopped&) {
        throw;
      } catch (...) {
        warn(QStringLiteral("physicalProbe threw: ") + describeException(std::current_exception()));
      }
    }
    co_return outcomeOf(*network, result);
  }

  QCoro::Task<> localNetwork([[maybe_unused]] std::shared_ptr<CheckRun> keep) {
    auto network = std::make_shared<std::optional<NetworkSnapshot>>();
    LocalOutcome outcome;
    try {
      outcome = co_await bound(seconds(9), measureLocal(keep, network));
    } catch (const TimeoutError&) {
      note(QStringLiteral("local network: budget reached, inferring from system state"));
      outcome = outcomeOf(*network, std::nullopt);
    }
    if (outcome.probe) {
      for (const QString& line : outcome.probe->diag) note(QStringLiteral("physical: ") + line);
    } else {
      note(QStringLiteral("physical: not available"));
    }
    if (!localCompleter_.isCompleted()) localCompleter_.complete(outcome);
    settle(CheckSlot::localNetwork, outcome.row);
  }

  QCoro::Task<LocalOutcome> awaitLocal() { return bound(std::nullopt, localOutcome_.get()); }

  // --- subscriptions
  bool canProbeSubscription(bool escalate, std::optional<bool> localFailed = std::nullopt) const {
    const bool failed = localFailed.value_or(report_->localNetwork.state == CheckRowState::failed);
    return Rules::shouldProbeSubscription(latestFacts_, probeStarted_, escalate, lastFailure_, failed, now(), phase_);
  }

  CheckRow subscriptionRowOf(const std::optional<SubscriptionProbeOutcome>& outcome) const {
    return Rules::subscriptionRow(latestFacts_, now(), outcome, calendar_);
  }

  QCoro::Task<> subscriptions([[maybe_unused]] std::shared_ptr<CheckRun> keep) {
    latestFacts_ = context_.subscriptionFacts;
    setRow(CheckSlot::subscriptions, subscriptionRowOf(std::nullopt));
    if (phase_ == CheckPhase::connecting || phase_ == CheckPhase::disconnecting) {
      settle(CheckSlot::subscriptions, subscriptionRowOf(std::nullopt));
      co_return;
    }
    auto deadline = std::make_shared<Deadline>();
    addTimer(seconds(16), [deadline](CheckRun&) {
      deadline->fired = true;
      if (auto onFire = std::exchange(deadline->onFire, {})) onFire();
    });
    if (latestFacts_.refreshing) {
      latestFacts_ = co_await waitLoading(keep, latestFacts_, deadline);
      if (stopped()) co_return;
      setRow(CheckSlot::subscriptions, subscriptionRowOf(std::nullopt));
    }
    const LocalOutcome local = co_await awaitLocal();
    if (stopped()) co_return;
    std::optional<SubscriptionProbeOutcome> outcome;
    if (canProbeSubscription(false, local.row.state == CheckRowState::failed)) {
      outcome = co_await probeSubscription(keep, latestFacts_, deadline);
      if (stopped()) co_return;
    }
    settle(CheckSlot::subscriptions, subscriptionRowOf(outcome));
  }

  QCoro::Task<CheckSubscriptionFacts> waitLoading([[maybe_unused]] std::shared_ptr<CheckRun> keep, CheckSubscriptionFacts facts,
                                                  std::shared_ptr<Deadline> deadline) {
    const Instant end = now() + seconds(15);
    while (facts.refreshing && !deadline->fired && !stopped() && now() < end) {
      co_await s_.scheduler.delay(milliseconds(500), runToken_);
      if (stopped()) break;
      facts = context_.reloadSubscriptionFacts();
    }
    note(QStringLiteral("subscription: waited for an in-flight refresh (still loading: ") +
         (facts.refreshing ? QStringLiteral("true") : QStringLiteral("false")) + u')');
    co_return facts;
  }

  QCoro::Task<std::optional<SubscriptionProbeOutcome>> probeSubscription([[maybe_unused]] std::shared_ptr<CheckRun> keep,
                                                                         CheckSubscriptionFacts facts,
                                                                         std::shared_ptr<Deadline> deadline) {
    if (!facts.url || probeStarted_) co_return std::nullopt;
    probeStarted_ = true;
    if (deadline) {
      std::weak_ptr<CheckRun> weak = keep;
      auto fire = [weak] {
        auto run = weak.lock();
        if (!run || run->workToken_.isCancelled()) return;
        run->probeTimedOut_ = true;
        run->workToken_.cancel();
      };
      if (deadline->fired) {
        fire();
      } else {
        deadline->onFire = fire;
      }
    }
    std::optional<SubscriptionProbeOutcome> outcome;
    bool cancelled = false;
    try {
      const FetchedSubscription fetched =
          co_await bound(std::nullopt, context_.probeSubscription(*facts.url, workToken_));
      outcome = SubscriptionProbeFetched{fetched.userInfo};
    } catch (const RunStopped&) {
      throw;
    } catch (...) {
      outcome = Rules::probeOutcomeOfError(std::current_exception());
      cancelled = !outcome;
    }
    if (cancelled && probeTimedOut_) outcome = SubscriptionProbeFailed{FetchFailureKind::timedOut, std::nullopt, false};
    QString line = QStringLiteral("subscription probe: ");
    if (!outcome) {
      line += QStringLiteral("cancelled");
    } else if (const auto* fetched = std::get_if<SubscriptionProbeFetched>(&*outcome)) {
      line += QStringLiteral("fetched userInfo=") + (fetched->userInfo ? QStringLiteral("yes") : QStringLiteral("none"));
    } else {
      const auto& failed = std::get<SubscriptionProbeFailed>(*outcome);
      if (failed.certificateDate) certificateDateSeen_ = true;
      line += QStringLiteral("failed ") + toName(failed.kind);
      if (failed.httpStatus) line += u' ' + QString::number(*failed.httpStatus);
    }
    note(line);
    co_return outcome;
  }

  // --- current node
  QCoro::Task<> currentLine([[maybe_unused]] std::shared_ptr<CheckRun> keep) {
    const CheckLineFacts& facts = context_.lineFacts;
    CheckRow row;
    if (!facts.tag || !facts.targetConnectable() || phase_ == CheckPhase::connecting ||
        phase_ == CheckPhase::disconnecting) {
      row = Rules::lineRow(facts, false, phase_, {});
    } else {
      try {
        row = co_await bound(phase_ == CheckPhase::connected ? seconds(35) : seconds(40), measureLine(keep));
      } catch (const TimeoutError&) {
        note(QStringLiteral("line: budget reached"));
        row = Rules::lineRow(facts, false, phase_, {.measurement = LineResults{{}, {*facts.tag}}});
      }
      if (stopped()) co_return;
      if (row.code == QStringLiteral("line.allDown") || row.code == QStringLiteral("line.down")) escalationWanted_ = true;
    }
    settle(CheckSlot::currentNode, row);
  }

  QCoro::Task<CheckRow> measureLine([[maybe_unused]] std::shared_ptr<CheckRun> keep) {
    const CheckLineFacts& facts = context_.lineFacts;
    const QString tag = *facts.tag;
    LineMeasurement measurement = LineTestFailed{};
    bool localPassed = true;
    if (phase_ == CheckPhase::connected) {
      measurement = co_await measureConnected(keep, tag);
    } else {
      // The calibration runs while the local network is checked.
      const SharedFuture<void> calibration = SharedFuture<void>::fromTask(calibrate(keep));
      const LocalOutcome local = co_await awaitLocal();
      const bool localFailed = local.row.state == CheckRowState::failed;
      if (localFailed || stopped()) co_return Rules::lineRow(facts, localFailed, phase_, {});
      co_await bound(std::nullopt, calibration.get());
      if (stopped()) co_return report_->currentNode;
      measurement = co_await measureCandidates(keep, facts);
      localPassed = local.row.state == CheckRowState::passed;
    }
    if (stopped()) co_return report_->currentNode;

    std::optional<bool> timeSensitive;
    const auto* results = std::get_if<LineResults>(&measurement);
    if (results && results->results.value(tag, 0) <= 0) timeSensitive = co_await lookUpTimeSensitive(keep, tag);

    const std::optional<ClockReading> reading = s_.calibrator.lastReading();
    if (!reading) {
      note(QStringLiteral("clock: not measured in this process"));
    } else {
      note(QStringLiteral("clock: ") + toName(reading->source) + QStringLiteral(" offset=") +
           QString::number(reading->offsetMs) + QStringLiteral("ms") +
           (reading->certificateDateSeen ? QStringLiteral(" certDate") : QString()));
    }
    co_return Rules::lineRow(facts, false, phase_,
                             {.certificateDateSeen = certificateDateSeen_,
                              .clock = reading,
                              .localNetworkPassed = localPassed,
                              .measurement = measurement,
                              .targetTimeSensitive = timeSensitive});
  }

  QCoro::Task<> calibrate([[maybe_unused]] std::shared_ptr<CheckRun> keep) {
    try {
      co_await bound(seconds(9), s_.calibrator.ensureCalibrated());
    } catch (const RunStopped&) {
      throw;
    } catch (...) {
      note(QStringLiteral("clock: calibration did not finish (") + describeException(std::current_exception()) + u')');
    }
  }

  QCoro::Task<LineMeasurement> measureCandidates([[maybe_unused]] std::shared_ptr<CheckRun> keep, CheckLineFacts facts) {
    if (!caps_.supportsPreconnectUrlTest) co_return LineTestFailed{};
    const QStringList candidates = Rules::pickCandidates(facts);
    QHash<QString, int> results;
    try {
      results = co_await bound(std::nullopt, s_.latency.probe(candidates, runToken_, seconds(30)));
    } catch (const RunStopped&) {
      throw;
    } catch (...) {
      note(QStringLiteral("candidate probe failed: ") + describeException(std::current_exception()));
      co_return LineTestFailed{};
    }
    QStringList entries;
    LineResults measured;
    measured.measured = candidates;
    for (const QString& tag : candidates) {
      const auto it = results.constFind(tag);
      entries.append(tag + u':' + (it == results.constEnd() ? QStringLiteral("-") : QString::number(*it)));
      if (it != results.constEnd()) measured.results.insert(tag, *it);
    }
    note(QStringLiteral("candidates=") + QString::number(candidates.size()) + u' ' + entries.join(u' '));
    co_return measured;
  }

  void cancelConnectedTest() {
    try {
      detach(s_.platform.cancelConnectedUrlTest(), ignoreFailure);
    } catch (...) {
    }
  }

  QCoro::Task<LineMeasurement> measureConnected([[maybe_unused]] std::shared_ptr<CheckRun> keep, QString tag) {
    if (!caps_.supportsConnectedUrlTest) co_return LineTestFailed{};
    if (caps_.supportsConnectedSingleUrlTest) {
      connectedTestInFlight_ = true;
      bool unsupported = false;
      std::optional<int> value;
      try {
        try {
          value = co_await bound(seconds(30), s_.platform.connectedUrlTestOne(tag));
        } catch (const TimeoutError&) {
          cancelConnectedTest();
        }
      } catch (const RunStopped&) {
        throw;
      } catch (const UnsupportedOperationError&) {
        unsupported = true;
      } catch (...) {
        note(QStringLiteral("connected single failed: ") + describeException(std::current_exception()));
        connectedTestInFlight_ = false;
        co_return LineTestFailed{};
      }
      if (!unsupported) {
        note(QStringLiteral("connected single: ") + (value ? QString::number(*value) : QStringLiteral("-")));
        connectedTestInFlight_ = false;
        LineResults single{{}, {tag}};
        if (value) single.results.insert(tag, *value);
        co_return single;
      }
    }
    connectedTestInFlight_ = true;
    QHash<QString, int> all;
    try {
      try {
        all = co_await bound(seconds(35), s_.platform.connectedUrlTestAll());
      } catch (const TimeoutError&) {
        cancelConnectedTest();
      }
    } catch (const RunStopped&) {
      throw;
    } catch (...) {
      note(QStringLiteral("connected all failed: ") + describeException(std::current_exception()));
      connectedTestInFlight_ = false;
      co_return LineTestFailed{};
    }
    note(QStringLiteral("connected all: ") + QString::number(all.size()) + QStringLiteral(" results"));
    connectedTestInFlight_ = false;
    LineResults measured;
    for (auto it = all.constBegin(); it != all.constEnd(); ++it) measured.results.insert(it.key(), it.value());
    for (const CheckNode& node : context_.lineFacts.nodes) measured.measured.append(node.tag);
    co_return measured;
  }

  QCoro::Task<std::optional<bool>> lookUpTimeSensitive([[maybe_unused]] std::shared_ptr<CheckRun> keep, QString tag) {
    try {
      co_return co_await bound(seconds(3), context_.timeSensitive(tag));
    } catch (const RunStopped&) {
      throw;
    } catch (...) {
      co_return std::nullopt;
    }
  }

  // --- proxy
  QCoro::Task<> proxy([[maybe_unused]] std::shared_ptr<CheckRun> keep) {
    switch (phase_) {
      case CheckPhase::connecting:
      case CheckPhase::disconnecting:
        settle(CheckSlot::proxy, Rules::proxyBusyRow(phase_));
        co_return;
      case CheckPhase::connected:
        co_await proxyConnected(keep);
        co_return;
      case CheckPhase::disconnected:
      case CheckPhase::failed:
        break;
    }
    const TunnelPreflight preflight = co_await readPreflight(keep);
    if (stopped()) co_return;
    for (const QString& line : preflight.lines) note(QStringLiteral("preflight: ") + line);
    settle(CheckSlot::proxy,
           Rules::preflightRow(preflight, lastFailure_, context_.failureText, context_.tunnelMethod, caps_.kind));
  }

  QCoro::Task<TunnelPreflight> readPreflight([[maybe_unused]] std::shared_ptr<CheckRun> keep) {
    try {
      co_return co_await bound(seconds(6), s_.platform.preflight(context_.tunnelMethod));
    } catch (const RunStopped&) {
      throw;
    } catch (const TimeoutError&) {
    } catch (...) {
      warn(QStringLiteral("preflight threw: ") + describeException(std::current_exception()));
    }
    co_return TunnelPreflight{};
  }

  QCoro::Task<AccessOutcome> access([[maybe_unused]] std::shared_ptr<CheckRun> keep, QUrl uri, HttpMethod method, bool expect204) {
    HttpRequestSpec request;
    request.method = method;
    request.uri = uri;
    request.headers.insert(QStringLiteral("Cache-Control"), QStringLiteral("no-cache"));
    request.connectTimeout = seconds(5);
    request.responseTimeout = seconds(5);
    request.totalTimeout = seconds(5);
    request.maxBytes = 1024;
    try {
      const HttpResult result = co_await bound(std::nullopt, s_.http.send(request, runToken_));
      if (expect204) co_return result.status == 204 ? AccessOutcome::ok : AccessOutcome::failed;
      co_return result.status >= 200 && result.status <= 399 ? AccessOutcome::ok : AccessOutcome::failed;
    } catch (const RunStopped&) {
      throw;
    } catch (const HttpTransportException& e) {
      co_return e.kind() == HttpFailureKind::timedOut ? AccessOutcome::timedOut : AccessOutcome::failed;
    } catch (...) {
      co_return AccessOutcome::failed;
    }
  }

  QCoro::Task<> proxyConnected([[maybe_unused]] std::shared_ptr<CheckRun> keep) {
    const bool windowsQuick = caps_.kind == PlatformKind::windows && context_.tunnelMethod == TunnelMethod::quick;
    const auto overseas =
        SharedFuture<AccessOutcome>::fromTask(access(keep, targets_.overseasNoContent, HttpMethod::get, true));
    const auto domestic =
        SharedFuture<AccessOutcome>::fromTask(access(keep, targets_.domesticPage, HttpMethod::head, false));
    std::optional<SharedFuture<TunnelPreflight>> preflightFuture;
    if (windowsQuick) preflightFuture = SharedFuture<TunnelPreflight>::fromTask(readPreflight(keep));

    const AccessOutcome overseasOutcome = co_await bound(std::nullopt, overseas.get());
    const AccessOutcome domesticOutcome = co_await bound(std::nullopt, domestic.get());
    const TunnelPreflight preflight =
        preflightFuture ? co_await bound(std::nullopt, preflightFuture->get()) : TunnelPreflight{};
    if (stopped()) co_return;
    note(QStringLiteral("access overseas=") + nameOf(overseasOutcome) + QStringLiteral(" domestic=") +
         nameOf(domesticOutcome));

    std::optional<bool> localOk = true;
    std::optional<QString> localAdvice;
    if (overseasOutcome != AccessOutcome::ok && domesticOutcome != AccessOutcome::ok) {
      const LocalOutcome local = co_await awaitLocal();
      if (stopped()) co_return;
      localOk = local.probe ? std::optional<bool>(local.row.state == CheckRowState::passed) : std::nullopt;
      localAdvice = local.row.advice;
    }
    const bool systemProxyTaken = windowsQuick && preflight.foreignSystemProxy == true;
    const CheckRow row = Rules::proxyConnectedRow(preflight.conflictingApps, domesticOutcome, localAdvice,
                                                  overseasOutcome, localOk, systemProxyTaken);
    if (row.code == QStringLiteral("proxy.timeout") || row.code == QStringLiteral("proxy.down")) escalationWanted_ = true;
    settle(CheckSlot::proxy, row);
  }

  // --- settling and the endings
  void settle(CheckSlot slot, const CheckRow& row) {
    if (stopped()) return;
    settled_[static_cast<std::size_t>(slot)] = true;
    note(toName(slot) + u'=' + row.code + QStringLiteral(" +") +
         QString::number((now() - startedAt_).count() / 1000) + QStringLiteral("ms"));
    setRow(slot, row);
    maybeFinish();
  }

  void setRow(CheckSlot slot, const CheckRow& row) {
    if (stopped()) return;
    ConnectionCheckReport next = *report_;
    rowIn(next, slot) = row;
    push(std::make_shared<const ConnectionCheckReport>(next));
  }

  void push(CheckReportPtr report) {
    if (stopped()) return;
    report_ = std::move(report);
    emitReport(report_);
  }

  void maybeFinish() {
    if (stopped()) return;
    if (std::count(settled_.begin(), settled_.end(), true) <= 3) return;
    if (escalationPending()) {
      auto keep = shared_from_this();
      detach(runEscalation(keep), ignoreFailure);
    } else {
      finish();
    }
  }

  bool escalationPending() const { return !escalationDone_ && escalationWanted_ && canProbeSubscription(true); }

  QCoro::Task<> runEscalation([[maybe_unused]] std::shared_ptr<CheckRun> keep) {
    escalationDone_ = true;
    note(QStringLiteral("escalation: probing subscription"));
    std::optional<SubscriptionProbeOutcome> outcome;
    try {
      outcome = co_await probeSubscription(keep, latestFacts_, nullptr);
    } catch (const RunStopped&) {
      co_return;
    }
    if (stopped()) co_return;
    if (outcome) setRow(CheckSlot::subscriptions, subscriptionRowOf(outcome));
    finish();
  }

  void finish() {
    auto keep = shared_from_this();
    if (stopped()) return;
    finished_ = true;
    QStringList codes;
    for (CheckSlot slot : kSlots) codes.append(report_->row(slot).code);
    note(QStringLiteral("summary rows=") + codes.join(u','));
    ConnectionCheckReport last = *report_;
    last.pending = false;
    report_ = std::make_shared<const ConnectionCheckReport>(last);
    emitReport(report_);
    writeLog();
    teardown();
    close();
    workToken_.cancel();
    runToken_.cancel();
  }

  void onGlobalLimit() {
    auto keep = shared_from_this();
    if (stopped()) return;
    note(QStringLiteral("global limit reached"));
    escalationWanted_ = false;
    abortWork();
    for (CheckSlot slot : kSlots) {
      auto& settled = settled_[static_cast<std::size_t>(slot)];
      if (settled) continue;
      CheckRow row;
      if (slot == CheckSlot::currentNode) {
        const auto& facts = context_.lineFacts;
        row = Rules::lineRow(facts, false, phase_,
                             {.measurement = LineResults{{}, facts.tag ? QStringList{*facts.tag} : QStringList{}}});
      } else if (slot == CheckSlot::subscriptions && report_->subscriptions.state != CheckRowState::waiting &&
                 report_->subscriptions.state != CheckRowState::running) {
        row = report_->subscriptions;
      } else {
        row = Rules::row(QStringLiteral("check.timeout"));
      }
      settled = true;
      note(toName(slot) + u'=' + row.code + QStringLiteral(" (global limit)"));
      setRow(slot, row);
    }
    escalationDone_ = true;
    finish();
  }

  void abortWork() {
    workToken_.cancel();
    if (connectedTestInFlight_) {
      connectedTestInFlight_ = false;
      cancelConnectedTest();
    }
  }

  void finishCancelled() {
    auto keep = shared_from_this();
    if (cancelled_ || finished_) return;
    abortWork();
    ConnectionCheckReport last = *report_;
    for (CheckSlot slot : kSlots) {
      CheckRow& row = rowIn(last, slot);
      if (row.state == CheckRowState::running) row = waitingRow();
    }
    last.pending = false;
    report_ = std::make_shared<const ConnectionCheckReport>(last);
    emitReport(report_);  // directly: the run token has already stopped pushes
    cancelled_ = true;
    note(QStringLiteral("cancelled"));
    writeLog();
    teardown();
    close();
  }

  void writeLog() { s_.log.info(kTag, (QStringList{QString::fromUtf16(u"==== 连接检查 ====")} + notes_).join(u'\n')); }

  void teardown() {
    timers_.clear();
    // Whatever still awaits the local network gives up now.
    if (!localCompleter_.isCompleted()) localCompleter_.fail(std::make_exception_ptr(RunStopped()));
  }

  Services s_;
  KernelConfigConstants constants_;
  ConnectionCheckTargets targets_;
  SystemLocalCalendar calendar_;
  ConnectionCheckContext context_;
  TunnelCapabilities caps_;
  CheckPhase phase_;
  std::optional<FailureCode> lastFailure_;
  Instant startedAt_;
  CancelToken runToken_;
  CancelToken workToken_;
  Registration runTokenWatch_;
  Registration callerWatch_;
  bool listened_ = false;
  std::optional<ConnectionCheckStream::Listener> listener_;
  CheckReportPtr report_;
  bool cancelled_ = false;
  bool finished_ = false;
  std::vector<Timer> timers_;
  Completer<LocalOutcome> localCompleter_;
  SharedFuture<LocalOutcome> localOutcome_;
  std::array<bool, 4> settled_{};
  bool probeStarted_ = false;
  bool probeTimedOut_ = false;
  bool escalationWanted_ = false;
  bool escalationDone_ = false;
  bool certificateDateSeen_ = false;
  bool connectedTestInFlight_ = false;
  CheckSubscriptionFacts latestFacts_;
  QStringList notes_;

};

ConnectionCheckSubscription& ConnectionCheckSubscription::operator=(ConnectionCheckSubscription&& other) noexcept {
  if (this != &other) {
    cancel();
    run_ = std::move(other.run_);
  }
  return *this;
}

void ConnectionCheckSubscription::cancel() {
  if (auto run = std::exchange(run_, nullptr)) run->abandon();
}

ConnectionCheckSubscription ConnectionCheckStream::listen(Listener listener) {
  auto source = run_;
  source->listen(std::move(listener));
  return ConnectionCheckSubscription(std::move(source));
}

DefaultConnectionChecker::DefaultConnectionChecker(TunnelPlatform& platform, HttpTransport& http,
                                                   LatencyService& latency, ClockCalibrator& calibrator,
                                                   DiagnosticLog& log, Scheduler& scheduler,
                                                   KernelConfigConstants constants)
    : platform_(platform),
      http_(http),
      latency_(latency),
      calibrator_(calibrator),
      log_(log),
      scheduler_(scheduler),
      constants_(std::move(constants)) {}

ConnectionCheckStream DefaultConnectionChecker::run(ConnectionCheckContext context, CancelToken cancel) {
  auto run = std::make_shared<CheckRun>(
      CheckRun::Services{platform_, http_, latency_, calibrator_, log_, scheduler_}, constants_, std::move(context));
  run->attach(cancel);
  return ConnectionCheckStream(run);
}

}  // namespace movaro
