/*
 * Reads an image file into memory under a byte cap, either synchronously or on a QtConcurrent
 * worker awaited as a QCoro task. The descriptor is opened and checked to be a regular file, then
 * read in fixed chunks until end of file. Each failure throws QrFileException with its kind. The
 * asynchronous form runs the synchronous one and carries any exception back across the thread,
 * where it is rethrown in the awaiting coroutine.
 */
#include "services/qr_file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QtConcurrent/QtConcurrentRun>
#include <cerrno>
#include <exception>
#include <optional>

#include <QCoro/QCoroFuture>

namespace movaro {

namespace {

constexpr qint64 kChunk = 65536;

// Owns one descriptor and closes it when the scope ends, so a throw at any step below leaves
// nothing open. Copying is deleted so that the descriptor is closed once.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

QByteArray readImageFileBytes(const QString& path, qint64 limit) {
  using Kind = QrFileException::Kind;
  const QByteArray native = QFile::encodeName(path);
  // Non-blocking so that opening a FIFO with no writer returns at once; the type is checked on
  // the open descriptor, so a swap after a path check cannot slip through.
  Descriptor fd(::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) throw QrFileException(Kind::unreadable, "cannot open the image file");
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw QrFileException(Kind::unreadable, "cannot inspect the image file");
  if (!S_ISREG(info.st_mode)) throw QrFileException(Kind::notRegularFile, "not a regular file");

  QByteArray bytes;
  char chunk[kChunk];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      // A read cut short by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      throw QrFileException(Kind::unreadable, "cannot read the image file");
    }
    if (got == 0) break;
    // Checked before appending, so a file of exactly limit bytes passes. With 20971000 bytes held
    // and a full chunk of 65536, the sum 21036536 exceeds the default 20971520 and throws.
    if (qint64(bytes.size()) + got > limit) throw QrFileException(Kind::tooLarge, "the image file is too large");
    bytes.append(chunk, qsizetype(got));
  }
  return bytes;
}

QCoro::Task<QByteArray> readImageFile(QString path, qint64 limit) {
  // The worker catches everything into this struct, because an exception cannot cross from the
  // worker thread to the awaiting coroutine by itself.
  struct Outcome {
    std::optional<QByteArray> bytes;
    std::exception_ptr error;
  };
  auto work = [path, limit]() {
    Outcome outcome;
    try {
      outcome.bytes.emplace(readImageFileBytes(path, limit));
    } catch (...) {
      outcome.error = std::current_exception();
    }
    return outcome;
  };
  Outcome outcome = co_await QtConcurrent::run(std::move(work));
  if (outcome.error) std::rethrow_exception(outcome.error);
  QByteArray bytes = std::move(*outcome.bytes);
  co_return bytes;
}

}  // namespace movaro
