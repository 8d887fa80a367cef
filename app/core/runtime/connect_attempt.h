#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "core/async/shared_future.h"
#include "core/async/timer.h"
#include "core/model/app_preferences.h"
#include "core/model/connection.h"
#include "core/model/tunnel.h"

namespace movaro {

class MonotonicClock;
class Scheduler;

// How a connect run ended.
enum class ConnectOutcome {
  pending,    // the start was accepted but the tunnel is not up yet; the attempt stays open
  connected,
  failed,
  aborted,    // given up without a failure
  ignored,    // another transition was under way
};

QString toName(ConnectOutcome value);

// One platform start and what the status reports said about it.
class ConnectAttempt {
 public:
  using Duration = std::chrono::microseconds;

  ConnectAttempt(TunnelMethod method, StartReason reason, Duration startedAt, QString targetTag)
      : reason(reason), targetTag(std::move(targetTag)), method(method), startedAt(startedAt) {}

  const StartReason reason;
  const QString targetTag;
  const TunnelMethod method;
  const Duration startedAt;

  bool accepted = false;
  int acceptedQuery = 0;
  Duration acceptedAt{0};
  bool sawConnecting = false;
  std::optional<TunnelState> lastState;
  int unanswered = 0;
  std::optional<QString> phase;
  std::optional<ForeignTunnelNotice> foreignTunnel;

  void accept(int query, Duration at) {
    accepted = true;
    acceptedQuery = query;
    acceptedAt = at;
  }
  // Later calls change nothing.
  void complete(ConnectOutcome value) { outcome_.complete(value); }
  bool done() const { return outcome_.isCompleted(); }
  SharedFuture<ConnectOutcome> outcome() const { return outcome_.future(); }

  void noteReport(const TunnelStatusReport& report) {
    noteState(report.state);
    if (report.phase && !report.phase->isEmpty()) phase = report.phase;
    foreignTunnel = report.foreignTunnel;
  }
  void noteState(TunnelState state) {
    lastState = state;
    unanswered = 0;
  }
  void noteUnanswered() { ++unanswered; }

 private:
  Completer<ConnectOutcome> outcome_;
};

// A one-shot timer on the monotonic clock that can be paused: consent prompts and the helper's
// installation do not count against a connect.
class ConnectDeadline : public std::enable_shared_from_this<ConnectDeadline> {
 public:
  using Duration = std::chrono::microseconds;

  ConnectDeadline(Scheduler& scheduler, const MonotonicClock& clock, Duration remaining,
                  std::function<void()> onExpire);

  void arm();
  void pause();
  void resume();
  void cancel();

  Duration remaining() const { return remaining_; }
  bool isCancelled() const { return cancelled_; }
  bool isRunning() const { return timer_.isActive(); }

 private:
  Scheduler& scheduler_;
  const MonotonicClock& clock_;
  Duration remaining_;
  std::function<void()> onExpire_;
  Timer timer_;
  Duration armedAt_{0};
  bool cancelled_ = false;
  bool expired_ = false;
};

}  // namespace movaro
