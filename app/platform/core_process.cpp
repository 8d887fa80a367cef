#include "platform/core_process.h"

#include <QProcess>

namespace movaro {

struct CoreProcess::State {
  Completer<bool> started;
  Completer<ExitCode> exited;
  QString startError;
};

CoreStartError::CoreStartError(const QString& reason) : std::runtime_error(reason.toStdString()), reason_(reason) {}

CoreProcess::CoreProcess() : process_(new QProcess()), state_(std::make_shared<State>()) {}

CoreProcess::~CoreProcess() {
  QObject::disconnect(process_, nullptr, nullptr, nullptr);
  if (process_->state() != QProcess::NotRunning) process_->kill();
  // Deleted from the event loop: the process may be inside one of its own signals right now.
  process_->deleteLater();
}

QCoro::Task<std::unique_ptr<CoreProcess>> CoreProcess::start(QString program, QStringList arguments,
                                                             std::optional<QProcessEnvironment> environment) {
  std::unique_ptr<CoreProcess> run(new CoreProcess());
  QProcess* process = run->process_;
  std::weak_ptr<State> weak = run->state_;
  process->setProgram(program);
  process->setArguments(arguments);
  process->setProcessChannelMode(QProcess::SeparateChannels);
  if (environment) process->setProcessEnvironment(*environment);
  QObject::connect(process, &QProcess::started, [weak] {
    if (auto state = weak.lock()) state->started.complete(true);
  });
  QObject::connect(process, &QProcess::errorOccurred, [weak, process](QProcess::ProcessError error) {
    auto state = weak.lock();
    if (!state || error != QProcess::FailedToStart) return;
    state->startError = process->errorString();
    state->started.complete(false);
  });
  QObject::connect(process, &QProcess::finished, [weak](int code, QProcess::ExitStatus status) {
    if (auto state = weak.lock()) state->exited.complete(status == QProcess::CrashExit ? -code : code);
  });
  process->start(QIODevice::ReadWrite);
  const bool ok = co_await run->state_->started.future();
  if (!ok) throw CoreStartError(run->state_->startError);
  co_return run;
}

void CoreProcess::write(const QByteArray& bytes) {
  if (process_->state() == QProcess::Running) process_->write(bytes);
}

void CoreProcess::closeInput() { process_->closeWriteChannel(); }

void CoreProcess::kill() {
  if (process_->state() != QProcess::NotRunning) process_->kill();
}

bool CoreProcess::hasExited() const { return state_->exited.isCompleted(); }

SharedFuture<CoreProcess::ExitCode> CoreProcess::exited() const { return state_->exited.future(); }

QByteArray CoreProcess::takeStandardOutput() { return process_->readAllStandardOutput(); }

QByteArray CoreProcess::takeStandardError() { return process_->readAllStandardError(); }

}  // namespace movaro
