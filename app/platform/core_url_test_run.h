#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <QStringList>

#include "core/async/scheduler.h"
#include "core/async/shared_future.h"
#include "platform/core_cli.h"

namespace movaro {

// Follows one URL test process of the engine: reads its result lines as they come, keeps the last
// error lines, kills it at the hard limit, and finishes once the exit is known and the output has
// ended (or 2 s after the exit when the output stays open). Lives on the event loop; shared, since
// the process's callbacks and the timers outlive any one caller.
class CoreUrlTestRun : public std::enable_shared_from_this<CoreUrlTestRun> {
 public:
  static constexpr int kMaxErrorLines = 8;
  static constexpr std::chrono::seconds kOutputGrace{2};

  // Starts reading at once.
  static std::shared_ptr<CoreUrlTestRun> start(Scheduler& scheduler, UrlTestLaunch launch,
                                               Scheduler::Duration hardLimit);
  ~CoreUrlTestRun();
  CoreUrlTestRun(const CoreUrlTestRun&) = delete;
  CoreUrlTestRun& operator=(const CoreUrlTestRun&) = delete;

  QHash<QString, int> results() const { return results_; }
  QHash<QString, QString> reasons() const { return reasons_; }
  // "<engine> subprocess <arguments>" and what is known of how the run went, for diagnostics.
  QString setup() const;

  bool doneReported() const { return doneReported_; }
  bool outputEnded() const { return outputEnded_; }
  bool finished() const { return finished_; }
  bool cancelled() const { return cancelled_; }
  bool killedByLimit() const { return killedByLimit_; }
  std::optional<int> exitCode() const { return exitCode_; }

  // Kills the process and deletes the temporary file; the run still finishes through the exit.
  QCoro::Task<> cancel();
  // Completes once, when the run has finished and cleaned up.
  SharedFuture<void> completion() const { return completion_.future(); }

 private:
  CoreUrlTestRun(Scheduler& scheduler, UrlTestLaunch launch);
  void begin(Scheduler::Duration hardLimit);
  void onStdout(const QByteArray& bytes);
  void onLine(const QByteArray& line);
  void onErrBytes(const QByteArray& bytes);
  void onErrLine(const QByteArray& line);
  void onStdoutDone();
  void onExit(int code);
  void finish();
  QCoro::Task<> runCleanUp();

  Scheduler& scheduler_;
  std::unique_ptr<CoreProcess> process_;
  std::function<QCoro::Task<>()> cleanUp_;
  QString engineName_;
  QStringList arguments_;
  Timer killer_;
  Timer grace_;
  QByteArray outPending_;
  QByteArray errPending_;
  QHash<QString, int> results_;
  QHash<QString, QString> reasons_;
  QStringList errorLines_;
  bool doneReported_ = false;
  bool outputEnded_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  bool killedByLimit_ = false;
  bool engineTimeout_ = false;
  bool cleanedUp_ = false;
  std::optional<std::int64_t> total_;
  std::optional<int> exitCode_;
  int nonJsonLines_ = 0;
  Completer<void> completion_;
  // A run keeps itself until it has finished, so that a run nobody holds any more still sees its
  // process's exit and cleans up.
  std::shared_ptr<CoreUrlTestRun> self_;
};

}  // namespace movaro
