/*
 * Runs named system tools as QProcess children without a shell. Both the start-failure and the
 * finished handlers share one callback slot; whichever fires first takes and clears it, so `done`
 * runs once and the process is deleted later. The returned stop closure kills the tool only while
 * it still runs.
 */
#include "CommandRunner.h"

#include <QPointer>
#include <QProcess>
#include <memory>
#include <stdexcept>

namespace movaro::runner {

ProcessCommandRunner::ProcessCommandRunner(SystemPaths paths) : paths_(std::move(paths)) {}

void ProcessCommandRunner::run(const QString& tool, const QStringList& arguments, const QByteArray& input,
                               std::function<void(CommandResult)> done) {
  // The stop handle is dropped.
  runStoppable(tool, arguments, input, std::move(done));
}

std::function<void()> ProcessCommandRunner::runStoppable(const QString& tool, const QStringList& arguments,
                                                         const QByteArray& input,
                                                         std::function<void(CommandResult)> done) {
  QString program;
  try {
    // An unknown tool name answers `done` synchronously, before the call returns, with `started`
    // false.
    program = paths_.tool(tool);
  } catch (const std::invalid_argument& e) {
    CommandResult r;
    r.startError = QString::fromUtf8(e.what());
    done(std::move(r));
    return [] {};
  }
  auto* process = new QProcess;
  // Shared so both handlers see the same slot; clearing it turns the other signal into a no-op.
  auto finish = std::make_shared<std::function<void(CommandResult)>>(std::move(done));
  QObject::connect(process, &QProcess::errorOccurred, process, [process, finish](QProcess::ProcessError error) {
    // Other errors, such as a crash, are followed by finished, which reports them.
    if (error != QProcess::FailedToStart || !*finish) return;
    CommandResult r;
    r.startError = process->errorString();
    auto f = std::move(*finish);
    *finish = nullptr;
    process->deleteLater();
    f(std::move(r));
  });
  QObject::connect(process, &QProcess::finished, process,
                   [process, finish](int exitCode, QProcess::ExitStatus status) {
                     if (!*finish) return;
                     CommandResult r;
                     r.started = true;
                     // A crash is reported as -1, whatever exit code Qt gives.
                     r.exitCode = status == QProcess::NormalExit ? exitCode : -1;
                     r.standardOutput = process->readAllStandardOutput();
                     r.standardError = process->readAllStandardError();
                     auto f = std::move(*finish);
                     *finish = nullptr;
                     process->deleteLater();
                     f(std::move(r));
                   });
  process->start(program, arguments);
  // A synchronous start failure has already run `done`, so there is nothing to stop.
  if (process->state() == QProcess::NotRunning) return [] {};  // errorOccurred has answered
  // Closing the write channel after the input gives the tool end of file.
  process->write(input);
  process->closeWriteChannel();
  // QPointer turns null once deleteLater has run, so a late stop does not touch a deleted process.
  return [guard = QPointer<QProcess>(process)] {
    if (guard && guard->state() != QProcess::NotRunning) guard->kill();
  };
}

}  // namespace movaro::runner
