#include "platform/core_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QPointer>
#include <QProcess>
#include <QSocketNotifier>

namespace movaro {

namespace {

// One output stream read through a pipe of our own rather than QProcess's: QProcess closes its
// pipes when the child exits, so it can neither see output written later nor tell when the
// stream really ends.
struct OutputStream {
  int fd = -1;
  QPointer<QSocketNotifier> notifier;
  QByteArray buffer;
  std::function<void(const QByteArray&)> onData;
  std::function<void()> onEnd;
  bool ended = false;

  void close() {
    if (notifier) {
      notifier->setEnabled(false);
      notifier->deleteLater();
      notifier = nullptr;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Reads what the pipe holds now; the end of the stream is reported once.
  void drain() {
    char chunk[16384];
    while (fd >= 0) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        const QByteArray bytes(chunk, static_cast<qsizetype>(n));
        if (onData) {
          auto deliver = onData;
          deliver(bytes);
        } else {
          buffer.append(bytes);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close();  // end of stream, or an error that ends it
      ended = true;
      if (auto end = std::exchange(onEnd, {})) end();
      return;
    }
  }

  void follow(std::function<void(const QByteArray&)> data, std::function<void()> end) {
    onData = std::move(data);
    onEnd = std::move(end);
    if (!buffer.isEmpty() && onData) {
      const QByteArray pending = std::exchange(buffer, {});
      auto deliver = onData;
      deliver(pending);
    }
    if (ended) {
      if (auto endNow = std::exchange(onEnd, {})) endNow();
    }
  }
};

bool makePipe(int fds[2]) {
  return ::pipe2(fds, O_CLOEXEC) == 0;
}

}  // namespace

struct CoreProcess::State {
  Completer<bool> started;
  Completer<ExitCode> exited;
  QString startError;
  OutputStream out;
  OutputStream err;

  ~State() {
    out.close();
    err.close();
  }
};

CoreStartError::CoreStartError(const QString& reason)
    : std::runtime_error(reason.toStdString()), reason_(reason) {}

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
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (!makePipe(outPipe) || !makePipe(errPipe)) {
    const QString reason = QString::fromLocal8Bit(std::strerror(errno));
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    throw CoreStartError(reason);
  }
  process->setProgram(program);
  process->setArguments(arguments);
  process->setProcessChannelMode(QProcess::SeparateChannels);
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  const int outWrite = outPipe[1];
  const int errWrite = errPipe[1];
  // Runs in the child between fork and exec: only async-signal-safe calls.
  process->setChildProcessModifier([outWrite, errWrite] {
    ::dup2(outWrite, STDOUT_FILENO);
    ::dup2(errWrite, STDERR_FILENO);
  });
  if (environment) process->setProcessEnvironment(*environment);

  State& state = *run->state_;
  auto setUp = [process](OutputStream& stream, int readEnd, std::weak_ptr<State> weakState, bool isOut) {
    ::fcntl(readEnd, F_SETFL, ::fcntl(readEnd, F_GETFL) | O_NONBLOCK);
    stream.fd = readEnd;
    stream.notifier = new QSocketNotifier(readEnd, QSocketNotifier::Read, process);
    QObject::connect(stream.notifier, &QSocketNotifier::activated, [weakState, isOut] {
      if (auto s = weakState.lock()) (isOut ? s->out : s->err).drain();
    });
  };
  setUp(state.out, outPipe[0], weak, true);
  setUp(state.err, errPipe[0], weak, false);

  QObject::connect(process, &QProcess::started, [weak] {
    if (auto s = weak.lock()) s->started.complete(true);
  });
  QObject::connect(process, &QProcess::errorOccurred, [weak, process](QProcess::ProcessError error) {
    auto s = weak.lock();
    if (!s || error != QProcess::FailedToStart) return;
    s->startError = process->errorString();
    s->out.close();
    s->err.close();
    s->started.complete(false);
  });
  QObject::connect(process, &QProcess::finished, [weak](int code, QProcess::ExitStatus status) {
    auto s = weak.lock();
    if (!s) return;
    // What the child wrote before it exited is in the pipes now; take it before the exit is known.
    s->out.drain();
    s->err.drain();
    s->exited.complete(status == QProcess::CrashExit ? -code : code);
  });
  process->start(QIODevice::ReadWrite);
  // The child has its copies now (or never will); ours would keep the streams open for ever.
  ::close(outWrite);
  ::close(errWrite);
  const bool ok = co_await run->state_->started.future();
  if (!ok) throw CoreStartError(run->state_->startError);
  co_return run;
}

void CoreProcess::write(const QByteArray& bytes) {
  if (process_->state() == QProcess::Running) process_->write(bytes);
}

void CoreProcess::closeInput() {
  process_->closeWriteChannel();
}

void CoreProcess::kill() {
  if (process_->state() != QProcess::NotRunning) process_->kill();
}

bool CoreProcess::hasExited() const {
  return state_->exited.isCompleted();
}

SharedFuture<CoreProcess::ExitCode> CoreProcess::exited() const {
  return state_->exited.future();
}

QByteArray CoreProcess::takeStandardOutput() {
  return std::exchange(state_->out.buffer, {});
}

QByteArray CoreProcess::takeStandardError() {
  return std::exchange(state_->err.buffer, {});
}

void CoreProcess::followStandardOutput(std::function<void(const QByteArray&)> onData,
                                       std::function<void()> onEnd) {
  state_->out.follow(std::move(onData), std::move(onEnd));
}

void CoreProcess::followStandardError(std::function<void(const QByteArray&)> onData,
                                      std::function<void()> onEnd) {
  state_->err.follow(std::move(onData), std::move(onEnd));
}

void CoreProcess::stopReading() {
  state_->out.onData = {};
  state_->out.onEnd = {};
  state_->err.onData = {};
  state_->err.onEnd = {};
  state_->out.close();
  state_->err.close();
}

}  // namespace movaro
