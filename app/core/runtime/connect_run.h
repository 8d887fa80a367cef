#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>
#include <QString>

#include "core/async/shared_future.h"
#include "core/model/failure.h"
#include "core/model/tunnel.h"
#include "core/runtime/connect_attempt.h"
#include "core/runtime/connection_concern.h"

namespace movaro {

class DefaultConnectionService;

// The connect run of the connection service: the steps up to the platform's start, the attempt
// that the status reports then decide, the pausable deadline over it all and the settling of a
// start that the deadline gave up on. Owns the run's state; reads and tells the service it
// belongs to.
class ConnectRun : ConnectionConcern {
 public:
  using Duration = std::chrono::microseconds;
  using AttemptPtr = std::shared_ptr<ConnectAttempt>;

  explicit ConnectRun(DefaultConnectionService& service);
  ConnectRun(const ConnectRun&) = delete;
  ConnectRun& operator=(const ConnectRun&) = delete;

  QCoro::Task<ConnectOutcome> connectRun(StartReason reason, std::optional<QString> targetTag);

  // Whether the steps before the start run, the attempt the reports decide, and whether the
  // deadline gave up on a start that may still come up.
  bool connecting() const { return connecting_; }
  const AttemptPtr& attempt() const { return attempt_; }
  bool aborted() const { return aborted_; }
  const std::optional<SharedFuture<void>>& pendingStart() const { return pendingStart_; }

  // A stop overtakes the run: its next step finds itself superseded.
  void supersede();
  AttemptPtr takeAttempt() { return std::exchange(attempt_, nullptr); }
  // A down report came while an attempt was open.
  void maybeFailAttempt(const TunnelStatusReport& report, int query);
  // The tunnel that the deadline gave up on went down, or came up.
  void settleAbort(bool wasUpBefore);
  QCoro::Task<> stopAbortedTunnel();
  void cancelDeadline();
  // Completes an attempt once the step that decided it has published its state.
  void completeLater(const AttemptPtr& attempt, ConnectOutcome outcome);
  void flushCompletions();

  static QString fatalSentence(const MovaroFailure& failure, bool background);

 private:
  QCoro::Task<> raceDeadline(StartReason reason, int generation, std::optional<QString> targetTag,
                             std::shared_ptr<ConnectDeadline> deadline,
                             std::shared_ptr<Completer<ConnectOutcome>> first);
  QCoro::Task<ConnectOutcome> runConnect(StartReason reason, int generation, std::optional<QString> targetTag,
                                         std::shared_ptr<ConnectDeadline> deadline);
  QCoro::Task<ConnectOutcome> runConnectSteps(StartReason reason, int generation,
                                              std::optional<QString> targetTag,
                                              std::shared_ptr<ConnectDeadline> deadline);
  ConnectOutcome failFromError(std::exception_ptr error, StartReason reason,
                               const std::function<MovaroFailure(const QString&)>& otherwise);
  QCoro::Task<> trackStart(SharedFuture<void> call, Completer<void> done, std::uint64_t id);
  QCoro::Task<bool> networkAvailable();
  static MovaroFailure startFailure(const std::optional<MovaroFailure>& lastError);
  bool expire(int generation, StartReason reason);
  QString stuckAt() const;
  QString connectTimeoutText(TunnelMethod method, const std::optional<QString>& phase) const;
  QCoro::Task<> abortStart();
  QCoro::Task<> settleAbortedStart(std::function<bool()> superseded);
  ConnectOutcome fail(const MovaroFailure& failure, StartReason reason);
  ConnectOutcome abort(StartReason reason);
  void noteConflictingApps(const MovaroFailure& failure);
  QCoro::Task<> askConflictingApps(std::uint64_t failureSerial);
  bool connecting_ = false;
  int connectGen_ = 0;
  int expiredGen_ = -1;
  std::optional<SharedFuture<void>> pendingStart_;
  std::uint64_t pendingStartId_ = 0;
  AttemptPtr attempt_;
  std::shared_ptr<ConnectDeadline> deadline_;
  bool aborted_ = false;
  std::vector<std::pair<AttemptPtr, ConnectOutcome>> completions_;
};

}  // namespace movaro
