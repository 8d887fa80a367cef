/*
 * Implements a tunnel double that answers start, stop, status and traffic on the injected
 * scheduler's time. Each start or stop copies its script when called. It then waits the scripted
 * delay, or waits on a Completer until releaseStarts or failHeldCalls ends it. After that it
 * schedules timers that rewrite report step by step. queryStatus snapshots report and trafficRate
 * reads its state, so tests see changes only as virtual time passes. The destructor ends the
 * Liveness, so calls resumed later return without acting.
 */
#include "scripted_tunnel.h"

#include <stdexcept>

namespace movaro::test_support {

// Replaces the fake kind from the base constructor with the macOS capability set.
ScriptedTunnel::ScriptedTunnel(Scheduler& scheduler) : scheduler_(scheduler) { caps = macCapabilities(); }

// alive_ ends first, so any start or stop resumed afterwards returns at its alive check. The
// stored timers, whose actions capture this, are then released.
ScriptedTunnel::~ScriptedTunnel() {
  alive_.end();
  timers_.clear();
}

TunnelCapabilities ScriptedTunnel::macCapabilities() {
  TunnelCapabilities caps;
  caps.kind = PlatformKind::macos;
  caps.methods = {TunnelMethod::tun};
  caps.supportsHotReload = false;
  caps.supportsPreconnectUrlTest = true;
  caps.supportsConnectedUrlTest = true;
  caps.supportsConnectedSingleUrlTest = true;
  caps.supportsNtpProbe = true;
  caps.honoursClockOffset = true;
  caps.supportsRestoreStore = false;
  caps.physicalProbe = PhysicalProbeSupport::always;
  return caps;
}

void ScriptedTunnel::after(Duration delay, std::function<void()> action) {
  // Every Timer is kept until destruction; the vector only grows.
  timers_.push_back(scheduler_.singleShot(delay, std::move(action)));
}

void ScriptedTunnel::goUp(std::optional<QString> activeTag, bool hint) {
  // Starts from a fresh report so that phase text, foreignTunnel or lastError from an earlier
  // state does not carry over.
  report = TunnelStatusReport{};
  report.state = TunnelState::connected;
  report.activeTag = std::move(activeTag);
  if (hint) emitEvent(TunnelStateHint{});
}

void ScriptedTunnel::goDown(std::optional<MovaroFailure> lastError, bool hint) {
  report = TunnelStatusReport{};
  report.state = TunnelState::disconnected;
  report.lastError = std::move(lastError);
  if (hint) emitEvent(TunnelStateHint{});
}

void ScriptedTunnel::releaseStarts() {
  // The vector is swapped out before completing, so a resumed caller that adds a new held call
  // does not change the vector being iterated.
  auto held = std::exchange(held_, {});
  for (auto& completer : held) completer.complete();
}

void ScriptedTunnel::failHeldCalls(std::exception_ptr error) {
  auto held = std::exchange(held_, {});
  for (auto& completer : held) completer.fail(error);
}

// Worked example with the defaults and phases at 200 ms and 800 ms: the start is accepted at 300
// ms and reads connecting. The phase texts appear at 500 ms and 1100 ms, and the report turns
// connected with activeTag Tokyo at 1800 ms. All timers count from acceptance.
void ScriptedTunnel::progress(const StartScript& script) {
  if (script.connectingOnAccept) {
    report = TunnelStatusReport{};
    report.state = TunnelState::connecting;
    report.foreignTunnel = script.foreignTunnel;
  }
  for (const auto& [delay, phase] : script.phases) {
    // Each timer captures copies of the phase and foreignTunnel, because script is a reference to
    // the calling coroutine's local.
    after(delay, [this, phase = phase, foreign = script.foreignTunnel] {
      report = TunnelStatusReport{};
      report.state = TunnelState::connecting;
      report.phase = phase;
      report.foreignTunnel = foreign;
    });
  }
  switch (script.then) {
    case Outcome::up:
      after(script.settleAfter, [this, tag = script.activeTag] { goUp(tag); });
      break;
    case Outcome::down:
      after(script.settleAfter, [this, error = script.lastError] { goDown(error); });
      break;
    // No timer is set: the report stays connecting, or keeps its earlier state when
    // connectingOnAccept is false.
    case Outcome::stay:
      break;
  }
}

QCoro::Task<> ScriptedTunnel::start(TunnelStartRequest request) {
  calls.append(QStringLiteral("start"));
  startRequests.append(request);
  if (onStart) onStart(request);
  // Copied at call time, so a test may change startScript while this call is waiting.
  const StartScript script = startScript;
  // The watch is taken before suspending, so destruction during the wait can be detected
  // afterwards.
  const auto alive = alive_.watch();
  if (script.answer == StartAnswer::never) {
    held_.emplace_back();
    const SharedFuture<void> released = held_.back().future();
    // Resumes when releaseStarts completes the completer. When failHeldCalls fails it instead, the
    // error is thrown here.
    co_await released;
  } else {
    co_await scheduler_.delay(script.acceptAfter);
  }
  // The tunnel was destroyed while this call waited, so the call returns without touching members.
  if (!alive) co_return;
  if (script.answer == StartAnswer::fail) {
    // A set failure takes precedence over otherError.
    if (script.failure) throw *script.failure;
    throw std::runtime_error(script.otherError.toStdString());
  }
  progress(script);
}

QCoro::Task<bool> ScriptedTunnel::stop(StopReason reason) {
  calls.append(QStringLiteral("stop"));
  stopReasons.append(reason);
  const StopScript script = stopScript;
  const auto alive = alive_.watch();
  if (script.never) {
    held_.emplace_back();
    const SharedFuture<void> released = held_.back().future();
    co_await released;
  } else {
    co_await scheduler_.delay(script.answerAfter);
  }
  // A refused stop, or one that outlived the tunnel, answers false and schedules no change.
  if (!alive || !script.accept) co_return false;
  // With the defaults, the stop answers true after 100 ms and the report goes down 600 ms later,
  // 700 ms after the call.
  if (script.goesDown) after(script.downAfter, [this, error = script.lastError] { goDown(error); });
  co_return true;
}

QCoro::Task<std::optional<TunnelStatusReport>> ScriptedTunnel::queryStatus() {
  calls.append(QStringLiteral("queryStatus"));
  // The answer is taken before the delay, so changes made to report during the delay do not show
  // in it.
  const std::optional<TunnelStatusReport> answer = answerStatus ? std::optional(report) : std::nullopt;
  // Per-query delays are used in order, one each, and statusDelay applies once they run out.
  const Duration delay = statusDelays.isEmpty() ? statusDelay : statusDelays.takeFirst();
  const std::optional<QString> error = statusError;
  if (delay > Duration(0)) co_await scheduler_.delay(delay);
  if (error) throw std::runtime_error(error->toStdString());
  co_return answer;
}

QCoro::Task<std::optional<TrafficSample>> ScriptedTunnel::trafficRate() {
  calls.append(QStringLiteral("trafficRate"));
  // Gives no rate unless connected, and then onTrafficRate is not consulted.
  if (report.state != TunnelState::connected) co_return std::nullopt;
  co_return onTrafficRate();
}

QCoro::Task<QString> ScriptedTunnel::ntpProbe(QString servers, std::chrono::microseconds perServerTimeout) {
  // Without ntpSource the base operation runs and records the call itself. With ntpSource the name
  // is recorded below, because the base is skipped.
  if (!ntpSource) co_return co_await FakeTunnelPlatform::ntpProbe(std::move(servers), perServerTimeout);
  calls.append(QStringLiteral("ntpProbe"));
  co_return co_await ntpSource(std::move(servers), perServerTimeout);
}

}  // namespace movaro::test_support
