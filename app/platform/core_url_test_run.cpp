/*
 * Follows one URL test child from start to clean-up. begin hooks line readers to standard output
 * and standard error, starts a coroutine that waits for the exit, and arms a hard-limit timer that
 * cancels the run. Result lines fill results_ and reasons_, a "done" line records the total and
 * the engine timeout, and only the newest error lines are kept. finish goes ahead only once the
 * exit code is known and standard output has ended, or the grace timer stands in for that end. It
 * then flushes unfinished lines, stops reading, runs the clean-up and completes completion_, and
 * the run releases itself through self_.
 */
#include "platform/core_url_test_run.h"

#include "core/async/detach.h"
#include "platform/core_process.h"
#include "platform/json_numbers.h"

namespace movaro {

namespace {

QString u8(const char* text) {
  return QString::fromUtf8(text);
}

// Splits off every complete line of `pending`, keeping an unfinished last one.
template <typename Handle>
void takeLines(QByteArray& pending, const QByteArray& bytes, Handle handle) {
  pending.append(bytes);
  // For pending "ab\ncd\nef": handle gets "ab", then "cd", and "ef" stays behind for the next
  // bytes or the final flush.
  qsizetype start = 0;
  for (qsizetype feed = pending.indexOf('\n'); feed >= 0; feed = pending.indexOf('\n', start)) {
    handle(pending.mid(start, feed - start));
    start = feed + 1;
  }
  // Drops only the consumed part. A "\r" before the "\n" is left in the line, and onLine trims it.
  pending.remove(0, start);
}

QCoro::Task<> watchExit(std::weak_ptr<CoreUrlTestRun> weak, SharedFuture<CoreProcess::ExitCode> exited,
                        std::function<void(std::shared_ptr<CoreUrlTestRun>, int)> onExit) {
  int code = -1;
  try {
    code = co_await exited;
  } catch (...) {
    // -1 also stands in when the exit future throws.
    code = -1;  // the platform gave no exit code
  }
  // A run that is already gone ignores its exit.
  if (auto run = weak.lock()) onExit(run, code);
}

}  // namespace

CoreUrlTestRun::CoreUrlTestRun(Scheduler& scheduler, UrlTestLaunch launch)
    : scheduler_(scheduler),
      process_(std::move(launch.process)),
      cleanUp_(std::move(launch.cleanUp)),
      engineName_(std::move(launch.engineName)),
      arguments_(std::move(launch.arguments)) {}

CoreUrlTestRun::~CoreUrlTestRun() = default;

std::shared_ptr<CoreUrlTestRun> CoreUrlTestRun::start(Scheduler& scheduler, UrlTestLaunch launch,
                                                      Scheduler::Duration hardLimit) {
  std::shared_ptr<CoreUrlTestRun> run(new CoreUrlTestRun(scheduler, std::move(launch)));
  // The weak pointers that begin hands to the callbacks can lock as long as self_ holds the run,
  // even if the caller drops the returned pointer.
  run->self_ = run;
  run->begin(hardLimit);
  return run;
}

void CoreUrlTestRun::begin(Scheduler::Duration hardLimit) {
  std::weak_ptr<CoreUrlTestRun> weak = weak_from_this();
  process_->followStandardOutput(
      [weak](const QByteArray& bytes) {
        if (auto run = weak.lock()) run->onStdout(bytes);
      },
      [weak] {
        if (auto run = weak.lock()) run->onStdoutDone();
      });
  // No end callback is given here, so only the end of standard output counts towards finishing.
  process_->followStandardError(
      [weak](const QByteArray& bytes) {
        if (auto run = weak.lock()) run->onErrBytes(bytes);
      },
      {});
  detach(watchExit(weak, process_->exited(),
                   [](std::shared_ptr<CoreUrlTestRun> run, int code) { run->onExit(code); }));
  // Past the hard limit the run is marked and cancelled. The kill then brings the exit, and the
  // exit finishes the run.
  killer_ = scheduler_.singleShot(hardLimit, [weak] {
    auto run = weak.lock();
    if (!run || run->finished_) return;
    run->killedByLimit_ = true;
    detach(run->cancel());
  });
}

void CoreUrlTestRun::onStdout(const QByteArray& bytes) {
  takeLines(outPending_, bytes, [this](const QByteArray& line) { onLine(line); });
}

void CoreUrlTestRun::onLine(const QByteArray& raw) {
  const QByteArray line = QString::fromUtf8(raw).trimmed().toUtf8();
  if (line.isEmpty()) return;
  const auto value =
      nlohmann::ordered_json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
  // Parsing without exceptions yields a discarded value for bad JSON. Such lines are only counted,
  // for setup.
  if (value.is_discarded()) {
    ++nonJsonLines_;
    return;
  }
  if (!value.is_object()) return;
  // For example, {"done":true,"total":12,"timeout":false} sets doneReported_ and total_ = 12.
  // Non-object JSON was already skipped without being counted.
  if (const auto done = value.find("done"); done != value.end() && done->is_boolean() && done->get<bool>()) {
    doneReported_ = true;
    if (const auto total = value.find("total"); total != value.end()) {
      if (auto count = json_numbers::truncatedInt64(*total)) total_ = count;
    }
    if (const auto timeout = value.find("timeout"); timeout != value.end() && timeout->is_boolean()) {
      engineTimeout_ = timeout->get<bool>();
    }
    return;
  }
  const auto node = value.find("node");
  const auto delay = value.find("delay");
  if (node == value.end() || !node->is_string() || delay == value.end()) return;
  const QString tag = QString::fromStdString(node->get<std::string>());
  const std::optional<int> ms = json_numbers::roundedInt(*delay);
  if (tag.isEmpty() || !ms) return;
  // {"node":"a","delay":123} stores a → 123. A later line for "a" replaces the delay but keeps an
  // earlier reason when it has none.
  results_.insert(tag, *ms);
  if (const auto reason = value.find("reason"); reason != value.end() && reason->is_string()) {
    const QString text = QString::fromStdString(reason->get<std::string>());
    if (!text.isEmpty()) reasons_.insert(tag, text);
  }
}

void CoreUrlTestRun::onErrBytes(const QByteArray& bytes) {
  takeLines(errPending_, bytes, [this](const QByteArray& line) { onErrLine(line); });
}

void CoreUrlTestRun::onErrLine(const QByteArray& raw) {
  const QString line = QString::fromUtf8(raw).trimmed();
  if (line.isEmpty()) return;
  // With 8 lines kept, a ninth drops the oldest.
  errorLines_.append(line);
  while (errorLines_.size() > kMaxErrorLines) errorLines_.removeFirst();
}

void CoreUrlTestRun::onStdoutDone() {
  // The stream may end without a final newline, so that last line is read here.
  if (!outPending_.isEmpty()) onLine(std::exchange(outPending_, {}));
  outputEnded_ = true;
  // With no exit yet, onExit will call finish.
  if (exitCode_) finish();
}

void CoreUrlTestRun::onExit(int code) {
  exitCode_ = code;
  finish();
}

void CoreUrlTestRun::finish() {
  // The exit is known but the output is still open, for example held by a grandchild. The run
  // waits kOutputGrace once, then treats the output as ended.
  if (!outputEnded_) {
    if (grace_.isActive()) return;
    std::weak_ptr<CoreUrlTestRun> weak = weak_from_this();
    grace_ = scheduler_.singleShot(kOutputGrace, [weak] {
      auto run = weak.lock();
      if (!run) return;
      run->outputEnded_ = true;
      run->finish();
    });
    return;
  }
  // The exit, the output end and the grace timer can each reach this point; only the first
  // continues.
  if (finished_) return;
  finished_ = true;
  grace_.cancel();
  killer_.cancel();
  if (!outPending_.isEmpty()) onLine(std::exchange(outPending_, {}));
  if (!errPending_.isEmpty()) onErrLine(std::exchange(errPending_, {}));
  // Drops both streams' callbacks and closes the pipes, so nothing arrives after finishing.
  process_->stopReading();
  // self_ moves into this coroutine, so the run lives until the clean-up is done and completion
  // has fired.
  detach([](std::shared_ptr<CoreUrlTestRun> run) -> QCoro::Task<> {
    co_await run->runCleanUp();
    run->completion_.complete();
  }(std::move(self_)));
}

QCoro::Task<> CoreUrlTestRun::runCleanUp() {
  if (!cleanUp_) co_return;
  try {
    co_await cleanUp_();
  } catch (...) {
    // A file that cannot be deleted stays; nothing else depends on it.
  }
}

QCoro::Task<> CoreUrlTestRun::cancel() {
  if (finished_) co_return;
  // Holds the run across the await, since finish may release self_ in the meantime.
  auto keep = shared_from_this();
  cancelled_ = true;
  process_->kill();
  co_await runCleanUp();
}

QString CoreUrlTestRun::setup() const {
  QStringList shown = arguments_;
  // ["run","-c","/tmp/x.json"] shows as "run -c <config>". A "-c" at the very end is left as it
  // is.
  for (qsizetype i = 0; i + 1 < shown.size(); ++i) {
    if (shown[i] == u8("-c")) shown[i + 1] = u8("<config>");
  }
  QString text = engineName_ + u8(" subprocess ") + shown.join(u' ');
  if (total_) text += u8("; total=") + QString::number(*total_);
  if (engineTimeout_) text += u8("; kernel timeout");
  // A hard-limit kill also sets cancelled_ through cancel(), so only the stronger label is shown.
  if (killedByLimit_) {
    text += u8("; killed (hard limit)");
  } else if (cancelled_) {
    text += u8("; cancelled");
  }
  if (exitCode_) text += u8("; exit=") + QString::number(*exitCode_);
  if (nonJsonLines_ > 0) text += u8("; non-json lines=") + QString::number(nonJsonLines_);
  if (!errorLines_.isEmpty()) text += u8("; stderr: ") + errorLines_.join(u8(" | "));
  return text;
}

}  // namespace movaro
