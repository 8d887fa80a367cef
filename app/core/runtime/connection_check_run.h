// One connection check from start to end, shared by the checker's sources: each slot's coroutines
// compile in a source of their own.
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <QString>
#include <QStringList>

#include "core/async/detach.h"
#include "core/async/scheduler.h"
#include "core/async/shared_future.h"
#include "core/async/timer.h"
#include "core/async/with_timeout.h"
#include "core/contracts/http_transport.h"
#include "core/contracts/runtime/clock_calibrator.h"
#include "core/contracts/runtime/latency_service.h"
#include "core/contracts/tunnel_platform.h"
#include "core/diag/diagnostic_log.h"
#include "core/runtime/connection_check_rules.h"
#include "core/runtime/connection_checker.h"
#include "core/runtime/local_calendar.h"

namespace movaro::connection_check_detail {

using Rules = ConnectionCheckRules;

inline const QString kTag = QStringLiteral("conncheck");

inline void ignoreFailure(std::exception_ptr) {}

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

// One check, from `run` to its end. Slot tasks hold the run alive; token callbacks and timers
// hold it weakly. The run's life, the local network and the subscriptions are in
// connection_checker.cpp, the current node in connection_check_line.cpp, the proxy in
// connection_check_proxy.cpp.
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

  CheckRun(Services services, KernelConfigConstants constants, ConnectionCheckContext context);

  void attach(const CancelToken& caller);
  void listen(ConnectionCheckListener listener) override;
  // The listener went away: stop without a final report or a log entry.
  void abandon() override;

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

  void addTimer(Scheduler::Duration delay, std::function<void(CheckRun&)> callback);

  void emitReport(const CheckReportPtr& report) {
    if (listener_ && listener_->onReport) listener_->onReport(report);
  }

  void close();

  // --- the work
  void work();
  QCoro::Task<> guard(std::shared_ptr<CheckRun> keep, CheckSlot slot, QCoro::Task<> task);

  // --- local network
  LocalOutcome outcomeOf(const std::optional<NetworkSnapshot>& network, const std::optional<PhysicalProbeResult>& probe);
  QCoro::Task<LocalOutcome> measureLocal(std::shared_ptr<CheckRun> keep,
                                         std::shared_ptr<std::optional<NetworkSnapshot>> network);
  QCoro::Task<> localNetwork(std::shared_ptr<CheckRun> keep);
  QCoro::Task<LocalOutcome> awaitLocal();

  // --- subscriptions
  bool canProbeSubscription(bool escalate, std::optional<bool> localFailed = std::nullopt) const;
  CheckRow subscriptionRowOf(const std::optional<SubscriptionProbeOutcome>& outcome) const;
  QCoro::Task<> subscriptions(std::shared_ptr<CheckRun> keep);
  QCoro::Task<CheckSubscriptionFacts> waitLoading(std::shared_ptr<CheckRun> keep, CheckSubscriptionFacts facts,
                                                  std::shared_ptr<Deadline> deadline);
  QCoro::Task<std::optional<SubscriptionProbeOutcome>> probeSubscription(std::shared_ptr<CheckRun> keep,
                                                                         CheckSubscriptionFacts facts,
                                                                         std::shared_ptr<Deadline> deadline);

  // --- current node
  QCoro::Task<> currentLine(std::shared_ptr<CheckRun> keep);
  QCoro::Task<CheckRow> measureLine(std::shared_ptr<CheckRun> keep);
  QCoro::Task<> calibrate(std::shared_ptr<CheckRun> keep);
  QCoro::Task<LineMeasurement> measureCandidates(std::shared_ptr<CheckRun> keep, CheckLineFacts facts);
  void cancelConnectedTest();
  QCoro::Task<LineMeasurement> measureConnected(std::shared_ptr<CheckRun> keep, QString tag);
  QCoro::Task<std::optional<bool>> lookUpTimeSensitive(std::shared_ptr<CheckRun> keep, QString tag);

  // --- proxy
  QCoro::Task<> proxy(std::shared_ptr<CheckRun> keep);
  QCoro::Task<TunnelPreflight> readPreflight(std::shared_ptr<CheckRun> keep);
  QCoro::Task<AccessOutcome> access(std::shared_ptr<CheckRun> keep, QUrl uri, HttpMethod method, bool expect204);
  QCoro::Task<> proxyConnected(std::shared_ptr<CheckRun> keep);

  // --- settling and the endings
  void settle(CheckSlot slot, const CheckRow& row);
  void setRow(CheckSlot slot, const CheckRow& row);
  void push(CheckReportPtr report);
  void maybeFinish();
  bool escalationPending() const { return !escalationDone_ && escalationWanted_ && canProbeSubscription(true); }
  QCoro::Task<> runEscalation(std::shared_ptr<CheckRun> keep);
  void finish();
  void onGlobalLimit();
  void abortWork();
  void finishCancelled();
  void writeLog();
  void teardown();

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

}  // namespace movaro::connection_check_detail
