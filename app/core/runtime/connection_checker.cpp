/*
 * Runs one connection check as a shared CheckRun: DefaultConnectionChecker::run builds it, ties it
 * to the caller's cancel token and wraps it in a stream, and listening on the stream starts the
 * work. The work emits an all-running report, then runs four concurrent slot tasks (local network,
 * subscriptions, current node, proxy). Each settled row is published as a new immutable report,
 * and the subscription task waits for the local network outcome through a completer. Once all four
 * slots are settled, an optional escalation probes the subscription again, then finish clears
 * pending, writes the collected notes to the diagnostic log and calls the listener's onDone. A
 * 45-second timer, the caller's token and abandon through the subscription can each end the run
 * early.
 */
#include "core/runtime/connection_checker.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "core/async/settle.h"
#include "core/runtime/connection_check_run.h"

namespace movaro {

namespace connection_check_detail {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Starting state for every row: running with a progress detail, which finishCancelled later
// replaces with a waiting row.
CheckRow runningRow() {
  CheckRow row;
  row.state = CheckRowState::running;
  row.detail = QString::fromUtf16(u"检查中…");
  return row;
}

// Carries only the waiting state and no detail; finishCancelled puts it in place of each row still
// running.
CheckRow waitingRow() {
  CheckRow row;
  row.state = CheckRowState::waiting;
  return row;
}

// Maps a slot to its row inside a report, so settle, setRow and finishCancelled can write any slot
// through one reference.
CheckRow& rowIn(ConnectionCheckReport& report, CheckSlot slot) {
  switch (slot) {
    case CheckSlot::localNetwork:
      return report.localNetwork;
    case CheckSlot::subscriptions:
      return report.subscriptions;
    case CheckSlot::currentNode:
      return report.currentNode;
    case CheckSlot::proxy:
      // proxy breaks out instead of returning, so the final return covers it and any value outside
      // the four cases as well.
      break;
  }
  return report.proxy;
}

// The fixed slot order used for the summary note, the global-limit fill-in and the cancel pass.
constexpr std::array<CheckSlot, 4> kSlots{CheckSlot::localNetwork, CheckSlot::subscriptions, CheckSlot::currentNode,
                                          CheckSlot::proxy};

}  // namespace

// targets_, phase_, lastFailure_ and latestFacts_ read the members constants_ and context_, not
// the moved-from parameters, so they rely on those members being declared earlier; localOutcome_
// likewise needs localCompleter_ built first.
CheckRun::CheckRun(Services services, KernelConfigConstants constants, ConnectionCheckContext context)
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
  // All four rows start running with pending true; work emits this report before any task runs.
  ConnectionCheckReport first;
  first.localNetwork = first.subscriptions = first.currentNode = first.proxy = runningRow();
  first.phase = phase_;
  first.pending = true;
  // Reports are shared and const: every later change copies the current one and swaps in a new
  // pointer.
  report_ = std::make_shared<const ConnectionCheckReport>(first);
}

// Both watches hold weak pointers, so they neither keep the run alive nor touch it once it is
// gone. The caller's token only forwards into runToken_, so caller cancellation always arrives
// through the run token watch.
void CheckRun::attach(const CancelToken& caller) {
  std::weak_ptr<CheckRun> weak = weak_from_this();
  runTokenWatch_ = runToken_.onCancelled([weak] {
    // A cancelled run token ends the run only once a listener exists; before that, listen checks
    // the token itself. finish also cancels runToken_, and finishCancelled then returns at once
    // because finished_ is set.
    if (auto run = weak.lock(); run && run->listener_) run->finishCancelled();
  });
  callerWatch_ = caller.onCancelled([weak] {
    if (auto run = weak.lock()) run->runToken_.cancel();
  });
}

void CheckRun::listen(ConnectionCheckListener listener) {
  // A stream takes one listener; a second call throws std::logic_error before touching any state.
  if (listened_) throw std::logic_error("a connection check stream takes one listener");
  listened_ = true;
  listener_ = std::move(listener);
  // keep holds the run alive until this call returns, even if a listener callback releases every
  // other reference.
  auto keep = shared_from_this();
  if (runToken_.isCancelled()) {
    // Superseded before anyone listened: end at once, as a cancelled check.
    finishCancelled();
  } else {
    work();
  }
}

// Ends the run without telling the listener: it is dropped first, so no report and no onDone reach
// it, and the log is not written. A repeated call, or one after finish or cancellation, does
// nothing.
void CheckRun::abandon() {
  auto keep = shared_from_this();
  if (cancelled_ || finished_) return;
  cancelled_ = true;
  listener_.reset();
  abortWork();
  // With listener_ already cleared, the run token watch finds no listener and skips
  // finishCancelled.
  runToken_.cancel();
  teardown();
}

// A timer firing after the run is gone does nothing; the handles stay in timers_ until teardown
// clears them.
void CheckRun::addTimer(Scheduler::Duration delay, std::function<void(CheckRun&)> callback) {
  std::weak_ptr<CheckRun> weak = weak_from_this();
  timers_.push_back(s_.scheduler.singleShot(delay, [weak, callback] {
    if (auto run = weak.lock()) callback(*run);
  }));
}

// onDone is moved out and the listener cleared before the callback runs, so a re-entrant or later
// close finds no listener and onDone runs at most once.
void CheckRun::close() {
  if (!listener_) return;
  auto onDone = std::move(listener_->onDone);
  listener_.reset();
  if (onDone) onDone();
}

// --- the work
void CheckRun::work() {
  emitReport(report_);
  QString line = QStringLiteral("phase=") + toName(phase_) + QStringLiteral(" method=") + toName(context_.tunnelMethod);
  if (lastFailure_) line += QStringLiteral(" lastFailure=") + toName(*lastFailure_);
  note(line);
  // The overall limit: after 45 seconds onGlobalLimit fills every unsettled slot and finishes.
  addTimer(seconds(45), [](CheckRun& run) { run.onGlobalLimit(); });
  auto keep = shared_from_this();
  // The slot tasks run concurrently, each wrapped by guard and detached, and ignoreFailure drops
  // what guard lets through. The local network task starts first; the subscription task waits for
  // its outcome through awaitLocal.
  detach(guard(keep, CheckSlot::localNetwork, localNetwork(keep)), ignoreFailure);
  detach(guard(keep, CheckSlot::subscriptions, subscriptions(keep)), ignoreFailure);
  detach(guard(keep, CheckSlot::currentNode, currentLine(keep)), ignoreFailure);
  detach(guard(keep, CheckSlot::proxy, proxy(keep)), ignoreFailure);
}

QCoro::Task<> CheckRun::guard([[maybe_unused]] std::shared_ptr<CheckRun> keep, CheckSlot slot, QCoro::Task<> task) {
  // A normal end or RunStopped passes silently. Any other exception is logged and, if the slot is
  // unsettled, settles it with check.timeout, so a throwing task still counts towards the four
  // settles that maybeFinish needs.
  const std::exception_ptr error = (co_await movaro::settle(std::move(task))).error;
  if (!error || failedWith<RunStopped>(error)) co_return;
  warn(toName(slot) + QStringLiteral(" task threw: ") + describeException(error));
  if (!settled_[static_cast<std::size_t>(slot)]) settle(slot, Rules::row(QStringLiteral("check.timeout")));
}

// --- local network
CheckRun::LocalOutcome CheckRun::outcomeOf(const std::optional<NetworkSnapshot>& network, const std::optional<PhysicalProbeResult>& probe) {
  // The probe is kept beside the row so localNetwork can log its diagnostic lines.
  return LocalOutcome{Rules::localNetworkRow(caps_.kind, probe, network, constants_), probe};
}

QCoro::Task<CheckRun::LocalOutcome> CheckRun::measureLocal([[maybe_unused]] std::shared_ptr<CheckRun> keep,
                                       std::shared_ptr<std::optional<NetworkSnapshot>> network) {
  // The snapshot gets three seconds; a timeout or any error other than RunStopped leaves it empty.
  // It is written through the shared pointer so localNetwork still has it if the nine-second
  // budget cuts this coroutine off later.
  try {
    *network = co_await bound(seconds(3), s_.platform.currentNetwork());
  } catch (const RunStopped&) {
    throw;
  } catch (...) {
  }
  // The probe runs only when the network is unknown or not none, the phase is neither connecting
  // nor disconnecting, the platform has a probe, and a whenDisconnected probe is not asked for
  // while connected. For example, phase connected with whenDisconnected support gives no probe,
  // and the row comes from the snapshot alone.
  const bool allowed = (!*network || (*network)->kind != NetworkKind::none) && phase_ != CheckPhase::connecting &&
                       phase_ != CheckPhase::disconnecting && caps_.physicalProbe != PhysicalProbeSupport::none &&
                       !(phase_ == CheckPhase::connected && caps_.physicalProbe == PhysicalProbeSupport::whenDisconnected);
  std::optional<PhysicalProbeResult> result;
  if (allowed) {
    try {
      // No limit of its own here; the nine-second bound in localNetwork caps it, and runToken_
      // goes to the platform call.
      result = co_await bound(std::nullopt, s_.platform.physicalProbe(targets_.physicalProbe, runToken_));
    } catch (const RunStopped&) {
      throw;
    } catch (...) {
      // A failing probe is logged and leaves result empty, so the row falls back to the snapshot.
      warn(QStringLiteral("physicalProbe threw: ") + describeException(std::current_exception()));
    }
  }
  co_return outcomeOf(*network, result);
}

QCoro::Task<> CheckRun::localNetwork([[maybe_unused]] std::shared_ptr<CheckRun> keep) {
  auto network = std::make_shared<std::optional<NetworkSnapshot>>();
  LocalOutcome outcome;
  try {
    // On the nine-second budget the row is inferred from whatever snapshot measureLocal stored,
    // with no probe; other exceptions reach guard.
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
  // Completed before settling, so the subscription task in awaitLocal can go on; if the run stops
  // first, teardown fails the completer instead.
  if (!localCompleter_.isCompleted()) localCompleter_.complete(outcome);
  settle(CheckSlot::localNetwork, outcome.row);
}

// Waits without a time limit; the wait ends with RunStopped when teardown fails the completer.
QCoro::Task<CheckRun::LocalOutcome> CheckRun::awaitLocal() { return bound(std::nullopt, localOutcome_.get()); }

// --- subscriptions
bool CheckRun::canProbeSubscription(bool escalate, std::optional<bool> localFailed) const {
  // With no explicit answer, whether the local network failed is read from the current report's
  // row. probeStarted_ is passed so the rules can refuse a second probe.
  const bool failed = localFailed.value_or(report_->localNetwork.state == CheckRowState::failed);
  return Rules::shouldProbeSubscription(latestFacts_, probeStarted_, escalate, lastFailure_, failed, now(), phase_);
}

CheckRow CheckRun::subscriptionRowOf(const std::optional<SubscriptionProbeOutcome>& outcome) const {
  // Rows come from latestFacts_, so they follow the facts reloaded while waiting.
  return Rules::subscriptionRow(latestFacts_, now(), outcome, calendar_);
}

QCoro::Task<> CheckRun::subscriptions([[maybe_unused]] std::shared_ptr<CheckRun> keep) {
  latestFacts_ = context_.subscriptionFacts;
  // A preliminary row from the starting facts shows at once; onGlobalLimit keeps it as the final
  // row if the limit comes before this task settles.
  setRow(CheckSlot::subscriptions, subscriptionRowOf(std::nullopt));
  // While connecting or disconnecting, the slot settles from the facts alone: no waiting, no probe
  // and no deadline timer.
  if (phase_ == CheckPhase::connecting || phase_ == CheckPhase::disconnecting) {
    settle(CheckSlot::subscriptions, subscriptionRowOf(std::nullopt));
    co_return;
  }
  // The 16-second deadline is shared with probeSubscription: firing sets fired and runs the
  // registered onFire once, since std::exchange empties it.
  auto deadline = std::make_shared<Deadline>();
  addTimer(seconds(16), [deadline](CheckRun&) {
    deadline->fired = true;
    if (auto onFire = std::exchange(deadline->onFire, {})) onFire();
  });
  // An in-flight refresh is waited out first, then the row is redrawn from the reloaded facts.
  if (latestFacts_.refreshing) {
    latestFacts_ = co_await waitLoading(keep, latestFacts_, deadline);
    if (stopped()) co_return;
    setRow(CheckSlot::subscriptions, subscriptionRowOf(std::nullopt));
  }
  const LocalOutcome local = co_await awaitLocal();
  if (stopped()) co_return;
  std::optional<SubscriptionProbeOutcome> outcome;
  // The probe decision uses the awaited outcome's row state directly rather than the report.
  if (canProbeSubscription(false, local.row.state == CheckRowState::failed)) {
    outcome = co_await probeSubscription(keep, latestFacts_, deadline);
    if (stopped()) co_return;
  }
  // outcome stays empty when no probe ran or it was cancelled, and the row is then drawn from the
  // facts alone.
  settle(CheckSlot::subscriptions, subscriptionRowOf(outcome));
}

QCoro::Task<CheckSubscriptionFacts> CheckRun::waitLoading([[maybe_unused]] std::shared_ptr<CheckRun> keep, CheckSubscriptionFacts facts,
                                                std::shared_ptr<Deadline> deadline) {
  // Polls every 500 ms, reloading the facts, until the refresh ends, the deadline fires, the run
  // stops or 15 seconds pass. For example, a refresh ending 1.2 s in is seen on the third reload,
  // about 1.5 s in.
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

QCoro::Task<std::optional<SubscriptionProbeOutcome>> CheckRun::probeSubscription([[maybe_unused]] std::shared_ptr<CheckRun> keep,
                                                                       CheckSubscriptionFacts facts,
                                                                       std::shared_ptr<Deadline> deadline) {
  // At most one probe per run, and only with a known url; otherwise the result is empty.
  if (!facts.url || probeStarted_) co_return std::nullopt;
  probeStarted_ = true;
  // When the deadline fires, the probe is marked timed out and workToken_, the token handed to the
  // download, is cancelled; if it already fired, this happens at once. Escalation passes no
  // deadline, so only the global timer limits its probe.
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
    // The rules turn the error into a failure outcome, or into none when it counts as
    // cancellation.
    outcome = Rules::probeOutcomeOfError(std::current_exception());
    cancelled = !outcome;
  }
  // A cancellation caused by the deadline is reported as a timed-out failure with no status,
  // instead of as no outcome.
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

// --- settling and the endings
void CheckRun::settle(CheckSlot slot, const CheckRow& row) {
  if (stopped()) return;
  // A later setRow on a settled slot, as escalation does, changes the row but not the count.
  settled_[static_cast<std::size_t>(slot)] = true;
  note(toName(slot) + u'=' + row.code + QStringLiteral(" +") +
       QString::number((now() - startedAt_).count() / 1000) + QStringLiteral("ms"));
  setRow(slot, row);
  maybeFinish();
}

void CheckRun::setRow(CheckSlot slot, const CheckRow& row) {
  if (stopped()) return;
  // Copy-on-write: a listener holding an earlier report never sees it change.
  ConnectionCheckReport next = *report_;
  rowIn(next, slot) = row;
  push(std::make_shared<const ConnectionCheckReport>(next));
}

void CheckRun::push(CheckReportPtr report) {
  if (stopped()) return;
  report_ = std::move(report);
  emitReport(report_);
}

void CheckRun::maybeFinish() {
  if (stopped()) return;
  // Moves on only when all four slots are settled; a count above three means four.
  if (std::count(settled_.begin(), settled_.end(), true) <= 3) return;
  // A pending escalation runs detached and calls finish itself.
  if (escalationPending()) {
    auto keep = shared_from_this();
    detach(runEscalation(keep), ignoreFailure);
  } else {
    finish();
  }
}

QCoro::Task<> CheckRun::runEscalation([[maybe_unused]] std::shared_ptr<CheckRun> keep) {
  // Marked done before awaiting, so the escalation runs at most once. The probe inside returns
  // none if the subscription task already probed, and the row is then left as it was.
  escalationDone_ = true;
  note(QStringLiteral("escalation: probing subscription"));
  std::optional<SubscriptionProbeOutcome> outcome;
  try {
    outcome = co_await probeSubscription(keep, latestFacts_, nullptr);
  } catch (const RunStopped&) {
    // RunStopped ends the escalation quietly; whatever stopped the run also ends it.
    co_return;
  }
  if (stopped()) co_return;
  if (outcome) setRow(CheckSlot::subscriptions, subscriptionRowOf(outcome));
  finish();
}

void CheckRun::finish() {
  auto keep = shared_from_this();
  if (stopped()) return;
  // Set first: the runToken_ cancellation below fires the run token watch, and finishCancelled
  // returns on finished_.
  finished_ = true;
  QStringList codes;
  for (CheckSlot slot : kSlots) codes.append(report_->row(slot).code);
  note(QStringLiteral("summary rows=") + codes.join(u','));
  ConnectionCheckReport last = *report_;
  last.pending = false;
  report_ = std::make_shared<const ConnectionCheckReport>(last);
  emitReport(report_);
  // Log, teardown and onDone come before the token cancellations, so the listener has its final
  // report before the remaining tasks are stopped.
  writeLog();
  teardown();
  close();
  workToken_.cancel();
  runToken_.cancel();
}

void CheckRun::onGlobalLimit() {
  auto keep = shared_from_this();
  if (stopped()) return;
  note(QStringLiteral("global limit reached"));
  // Stops all work, fills every slot not yet settled and finishes without escalation.
  escalationWanted_ = false;
  abortWork();
  for (CheckSlot slot : kSlots) {
    auto& settled = settled_[static_cast<std::size_t>(slot)];
    if (settled) continue;
    CheckRow row;
    if (slot == CheckSlot::currentNode) {
      const auto& facts = context_.lineFacts;
      // The current node gets the row for a measurement listing only the target tag with no
      // latency for it; with no target tag the list is empty.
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

// Cancels the work token used by the subscription probe and stops an in-flight connected test
// once, clearing the flag first so a repeat call skips it.
void CheckRun::abortWork() {
  workToken_.cancel();
  if (connectedTestInFlight_) {
    connectedTestInFlight_ = false;
    cancelConnectedTest();
  }
}

void CheckRun::finishCancelled() {
  auto keep = shared_from_this();
  if (cancelled_ || finished_) return;
  abortWork();
  ConnectionCheckReport last = *report_;
  for (CheckSlot slot : kSlots) {
    CheckRow& row = rowIn(last, slot);
    // Rows still running become plain waiting rows; settled rows keep their results.
    if (row.state == CheckRowState::running) row = waitingRow();
  }
  last.pending = false;
  report_ = std::make_shared<const ConnectionCheckReport>(last);
  emitReport(report_);  // directly: the run token has already stopped pushes
  // cancelled_ is set only after the final report is out; the log, teardown and onDone follow as
  // in finish.
  cancelled_ = true;
  note(QStringLiteral("cancelled"));
  writeLog();
  teardown();
  close();
}

// One info entry under kTag: a header line, then every note, one per line.
void CheckRun::writeLog() { s_.log.info(kTag, (QStringList{QString::fromUtf16(u"==== 连接检查 ====")} + notes_).join(u'\n')); }

// Shared by finish, finishCancelled and abandon.
void CheckRun::teardown() {
  timers_.clear();
  // Whatever still awaits the local network gives up now.
  if (!localCompleter_.isCompleted()) localCompleter_.fail(std::make_exception_ptr(RunStopped()));
}

}  // namespace connection_check_detail

ConnectionCheckTargets ConnectionCheckTargets::from(const KernelConfigConstants& constants) {
  // The physical probe request comes from the rules; the no-content and HTTPS captive portal
  // addresses come from the constants as QUrls.
  return ConnectionCheckTargets{connection_check_detail::Rules::physicalProbeRequest(constants),
                                QUrl(constants.noContentUrl), QUrl(constants.captivePortalHttpsUrl)};
}

ConnectionCheckSubscription& ConnectionCheckSubscription::operator=(ConnectionCheckSubscription&& other) noexcept {
  // The run held before is abandoned before the other's is taken; self-assignment does nothing.
  if (this != &other) {
    cancel();
    run_ = std::move(other.run_);
  }
  return *this;
}

void ConnectionCheckSubscription::cancel() {
  // std::exchange empties run_ first, so a second cancel does nothing.
  if (auto run = std::exchange(run_, nullptr)) run->abandon();
}

ConnectionCheckSubscription ConnectionCheckStream::listen(Listener listener) {
  // Copies run_ so the stream keeps its pointer; a second listen reaches CheckRun::listen and
  // throws.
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
  // Each call builds a separate CheckRun with its own copy of the constants.
  auto run = std::make_shared<connection_check_detail::CheckRun>(
      connection_check_detail::CheckRun::Services{platform_, http_, latency_, calibrator_, log_, scheduler_}, constants_, std::move(context));
  // Attached before the stream is returned, so cancelling the caller's token before listen still
  // cancels the run token, and listen then ends the run as cancelled.
  run->attach(cancel);
  return ConnectionCheckStream(run);
}

}  // namespace movaro
