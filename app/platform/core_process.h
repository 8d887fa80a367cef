#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "core/async/shared_future.h"

class QProcess;

namespace movaro {

// The engine could not be started; the text is the system's reason.
class CoreStartError : public std::runtime_error {
 public:
  explicit CoreStartError(const QString& reason);
  const QString& reason() const { return reason_; }

 private:
  QString reason_;
};

// One child run of the engine on the event loop: no shell, pipes on all three streams, the exit as
// a shared future. Destroying it kills a child that still runs.
class CoreProcess {
 public:
  // Exit codes are 0 or more for a normal exit and minus the signal number for a death by signal.
  using ExitCode = int;

  // Starts `program`; the environment is inherited unless one is given. Throws CoreStartError.
  static QCoro::Task<std::unique_ptr<CoreProcess>> start(
      QString program, QStringList arguments, std::optional<QProcessEnvironment> environment = std::nullopt);
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  // Queues bytes for standard input; errors surface nowhere (the engine decides what it read).
  void write(const QByteArray& bytes);
  void closeInput();
  // SIGKILL.
  void kill();

  bool hasExited() const;
  SharedFuture<ExitCode> exited() const;

  // Everything the stream has delivered so far and not yet taken.
  QByteArray takeStandardOutput();
  QByteArray takeStandardError();

  // For readers that follow a stream as it comes (the URL test): `onData` gets what is buffered
  // now and then every later chunk; `onEnd` runs once, when every holder of the stream's write end
  // has closed it, which can be well after the exit (a grandchild may hold it). Replaces the buffer.
  void followStandardOutput(std::function<void(const QByteArray&)> onData, std::function<void()> onEnd);
  void followStandardError(std::function<void(const QByteArray&)> onData, std::function<void()> onEnd);
  // Stops reading both streams; what the child writes afterwards is lost.
  void stopReading();

  QProcess& process() { return *process_; }

 private:
  struct State;
  CoreProcess();

  QProcess* process_ = nullptr;
  std::shared_ptr<State> state_;
};

}  // namespace movaro
