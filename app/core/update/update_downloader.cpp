/*
 * Downloads a release package into a ".part" file beside its final name, checks size and SHA-256,
 * and renames it into place. download first reuses an existing verified file, then runs up to two
 * passes of fetchToPart and verification. fetchToPart tries each URL kAttemptsPerUrl times with
 * pauses between attempts; fetchOnce resumes from the bytes already in the part file and follows
 * redirects; drain writes the body while an idle timer or the cancel token can stop it. Disk full
 * and cancellation end the whole download at once; other failures are gathered into one network
 * error.
 */
#include "core/update/update_downloader.h"

#include <cerrno>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <QRegularExpression>

#include "core/async/registration.h"
#include "core/async/scheduler.h"
#include "core/async/settle.h"
#include "core/diag/diagnostic_log.h"
#include "core/diag/exception_type_name.h"
#include "core/http/transport_error.h"
#include "core/model/enum_names.h"
#include "core/subscription/heavy_work.h"
#include "core/update/download_transport.h"
#include "core/update/update_checker.h"

namespace movaro {

namespace {

constexpr std::array<const char*, 4> kFailureNames{"network", "diskFull", "corrupt", "cancelled"};
// Requests per fetchOnce call: the first plus up to five followed redirects; a redirect answer to
// the sixth request fails.
constexpr int kMaxRequests = 6;

// A failed file-system call, with the operating system's error number (0 when there is none).
class FileSystemError : public std::runtime_error {
 public:
  explicit FileSystemError(int code) : std::runtime_error("file system error " + std::to_string(code)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

QString codeText(int code) { return code == 0 ? QString() : QString::number(code); }

bool isDiskFull(int code) { return code == ENOSPC; }

UpdateDownloadException network(const QString& detail) {
  return UpdateDownloadException(UpdateDownloadFailure::network, detail);
}

UpdateDownloadException cancelled() { return UpdateDownloadException(UpdateDownloadFailure::cancelled, QString()); }

// Only ENOSPC counts as disk full; every other file error is reported as a network failure whose
// detail is the step name followed by the error number.
UpdateDownloadException fileStepFailure(const char* step, int code) {
  return UpdateDownloadException(isDiskFull(code) ? UpdateDownloadFailure::diskFull : UpdateDownloadFailure::network,
                                 QString::fromLatin1(step) + codeText(code));
}

// Error lines use the type name rather than the message: a transport error's own type name when it
// has one, otherwise the exception's.
QString typeNameOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TransportError& e) {
    if (!e.typeName().isEmpty()) return e.typeName();
    return exceptionTypeName(e);
  } catch (...) {
    return exceptionTypeName(error);
  }
}

QByteArray localPath(const QString& path) { return path.toLocal8Bit(); }

// The file's length; 0 when there is none.
qint64 lengthOf(const QString& path) {
  struct stat info {};
  if (::stat(localPath(path).constData(), &info) != 0) {
    // A missing file counts as length 0, so a first attempt starts from byte 0.
    if (errno == ENOENT) return 0;
    throw FileSystemError(errno);
  }
  return static_cast<qint64>(info.st_size);
}

void removeFile(const QString& path) {
  // Removing a file that is already gone is not an error.
  if (::unlink(localPath(path).constData()) != 0 && errno != ENOENT) throw FileSystemError(errno);
}

void removeQuietly(const QString& path) { ::unlink(localPath(path).constData()); }

void makeDirectories(const QString& directory) {
  QByteArray path = localPath(directory);
  // Creates each prefix that ends before a '/', then the whole path: "/a/b" makes "/a", then
  // "/a/b"; an existing prefix is accepted.
  for (qsizetype i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const QByteArray prefix = path.left(i);
    if (::mkdir(prefix.constData(), 0755) != 0 && errno != EEXIST) throw FileSystemError(errno);
  }
  // An existing non-directory also passes the EEXIST test above, so it is caught here and reported
  // as ENOTDIR.
  struct stat info {};
  if (::stat(path.constData(), &info) != 0) throw FileSystemError(errno);
  if (!S_ISDIR(info.st_mode)) throw FileSystemError(ENOTDIR);
}

void writeAll(int fd, const char* data, qint64 length) {
  // Loops because write may store fewer bytes than asked; an interrupted call is retried.
  while (length > 0) {
    const ssize_t written = ::write(fd, data, static_cast<size_t>(length));
    if (written < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError(errno);
    }
    data += written;
    length -= written;
  }
}

struct VerifyInput {
  QString path;
  qint64 size = 0;
  QString sha256;
};

// Size first, then the digest streamed from the file; any file-system error gives false.
bool fileMatches(const VerifyInput& input) {
  const int fd = ::open(localPath(input.path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  // A size mismatch or a non-regular file skips the reading and hashing entirely.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == input.size;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  ok = ok && context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  // Reads in 1 MiB pieces, so the digest never needs the whole file in memory.
  QByteArray buffer(1 << 20, Qt::Uninitialized);
  while (ok) {
    const ssize_t got = ::read(fd, buffer.data(), static_cast<size_t>(buffer.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    ok = EVP_DigestUpdate(context.get(), buffer.constData(), static_cast<size_t>(got)) == 1;
  }
  ::close(fd);
  if (!ok) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return false;
  // toHex gives lowercase, so the expected digest must be lowercase hex to match.
  return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toHex() ==
         input.sha256.toLatin1();
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Takes the first byte of a Content-Range: "bytes 500-999/1000" gives 500; a missing or unreadable
// header gives -1, which never equals a resumed length.
qint64 rangeStartOf(const std::optional<QString>& contentRange) {
  if (!contentRange) return -1;
  static const QRegularExpression pattern(QStringLiteral("bytes\\s+(\\d+)-"));
  const auto match = pattern.match(*contentRange);
  if (!match.hasMatch()) return -1;
  bool ok = false;
  const qint64 start = match.captured(1).toLongLong(&ok);
  return ok ? start : -1;
}

}  // namespace

QString toName(UpdateDownloadFailure value) { return enum_names::nameOf(kFailureNames, value); }

UpdateDownloadException::UpdateDownloadException(UpdateDownloadFailure failure, QString detail)
    : failure_(failure), detail_(std::move(detail)), what_(toString().toStdString()) {}

QString UpdateDownloadException::toString() const {
  return QStringLiteral("UpdateDownloadException(") + toName(failure_) + QStringLiteral(", ") + detail_ +
         QLatin1Char(')');
}

// Example: key "app", version "1.2 beta", build 42, suffix ".pkg" gives "app-1.2_beta-42.pkg";
// version characters other than ASCII letters, digits, '.', '+' and '-' become '_', while the key
// is used unchanged.
QString UpdateDownloader::fileNameFor(const UpdateRelease& release, const QString& suffix) {
  QString version = release.version;
  for (QChar& c : version) {
    const char16_t u = c.unicode();
    const bool safe = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
                      u == '+' || u == '-';
    if (!safe) c = u'_';
  }
  return release.key + QLatin1Char('-') + version + QLatin1Char('-') + QString::number(release.build) + suffix;
}

DefaultUpdateDownloader::DefaultUpdateDownloader(DownloadTransport& transport, Scheduler& scheduler, QString userAgent,
                                                 DiagnosticLog& log)
    : transport_(transport), scheduler_(scheduler), userAgent_(std::move(userAgent)), log_(log) {}

QCoro::Task<bool> DefaultUpdateDownloader::verify(QString path, qint64 size, QString sha256) {
  // The work size given to runHeavy is capped at kHeavyWorkThreshold + 1, so every package above
  // the threshold gives the same value.
  return runHeavy(static_cast<qsizetype>(std::min<qint64>(size, kHeavyWorkThreshold + 1)), &fileMatches,
                              VerifyInput{path, size, sha256});
}

QCoro::Task<std::optional<VerifiedPackage>> DefaultUpdateDownloader::existing(UpdateRelease release, QString directory,
                                                                              QString suffix) {
  const QString path = directory + QLatin1Char('/') + fileNameFor(release, suffix);
  struct stat info {};
  // A path that does not exist returns nothing without hashing; a file that fails verification is
  // deleted.
  if (::lstat(localPath(path).constData(), &info) != 0) co_return std::nullopt;
  auto checking = verify(path, release.size, release.sha256);
  const bool verified = co_await std::move(checking);
  if (verified) {
    co_return VerifiedPackage{path, release.key, release.version, release.build, release.size};
  }
  removeQuietly(path);
  co_return std::nullopt;
}

QCoro::Task<VerifiedPackage> DefaultUpdateDownloader::download(UpdateRelease release, CancelToken cancel,
                                                               QString directory, QString suffix,
                                                               ProgressFunction progress) {
  try {
    makeDirectories(directory);
  } catch (const FileSystemError& e) {
    // A directory failure becomes a download failure: diskFull on ENOSPC, network otherwise.
    throw fileStepFailure("mkdir: ", e.code());
  }
  auto lookup = existing(release, directory, suffix);
  const std::optional<VerifiedPackage> found = co_await std::move(lookup);
  if (found) {
    // A reused package reports full progress once, without any request.
    if (progress) progress(DownloadProgress{release.size});
    co_return *found;
  }
  const QString path = directory + QLatin1Char('/') + fileNameFor(release, suffix);
  const QString part = path + QStringLiteral(".part");
  // A part that fails verification is deleted, so the second pass fetches from byte 0; a second
  // mismatch ends as corrupt.
  for (int pass = 1; pass <= 2; ++pass) {
    co_await fetchToPart(release, part, progress, cancel);
    auto checking = verify(part, release.size, release.sha256);
    const bool verified = co_await std::move(checking);
    if (verified) {
      removeQuietly(path);
      if (::rename(localPath(part).constData(), localPath(path).constData()) != 0) {
        throw fileStepFailure("rename: ", errno);
      }
      log_.info(QStringLiteral("update"), QStringLiteral("downloaded %1 %2+%3 (%4 bytes, sha256 ok)")
                                              .arg(release.key, release.version)
                                              .arg(release.build)
                                              .arg(release.size));
      co_return VerifiedPackage{path, release.key, release.version, release.build, release.size};
    }
    log_.warn(QStringLiteral("update"),
              QStringLiteral("downloaded file failed verification (round %1); deleting").arg(pass));
    removeQuietly(part);
  }
  throw UpdateDownloadException(UpdateDownloadFailure::corrupt, QStringLiteral("size/sha256 mismatch twice"));
}

QCoro::Task<> DefaultUpdateDownloader::fetchToPart(const UpdateRelease& release, const QString& part,
                                                   const ProgressFunction& progress, const CancelToken& cancel) {
  QStringList lines;
  for (const QUrl& url : release.urls) {
    for (int attempt = 1; attempt <= kAttemptsPerUrl; ++attempt) {
      // Checked before each attempt, so a cancel that comes between attempts stops at once.
      if (cancel.isCancelled()) throw cancelled();
      const std::exception_ptr error =
          (co_await settle(fetchOnce(release, url, part, progress, cancel))).error;
      if (!error) co_return;
      const QString prefix = UpdateChecker::redact(url) + QStringLiteral(" #") + QString::number(attempt);
      try {
        std::rethrow_exception(error);
      } catch (const UpdateDownloadException& e) {
        // Cancellation and disk full end the download across all URLs; other failures add a line,
        // and the next attempt runs.
        if (e.failure() == UpdateDownloadFailure::cancelled || e.failure() == UpdateDownloadFailure::diskFull) throw;
        lines.append(prefix + QStringLiteral(": ") + e.detail());
      } catch (const FileSystemError& e) {
        if (isDiskFull(e.code())) {
          throw UpdateDownloadException(UpdateDownloadFailure::diskFull, QStringLiteral("write: ") + codeText(e.code()));
        }
        lines.append(prefix + QStringLiteral(": file ") + codeText(e.code()));
      } catch (...) {
        lines.append(prefix + QStringLiteral(": ") + typeNameOf(error));
      }
      // No pause follows a URL's last attempt, so the next URL starts at once; a pause cut short
      // by cancellation ends the download.
      if (attempt == kAttemptsPerUrl) continue;
      auto pause = scheduler_.delay(kPause, cancel);
      const bool paused = co_await std::move(pause);
      if (!paused) throw cancelled();
    }
  }
  const QString detail = lines.join(QStringLiteral("; "));
  log_.warn(QStringLiteral("update"), QStringLiteral("download failed: ") + detail);
  throw network(detail);
}

QCoro::Task<> DefaultUpdateDownloader::fetchOnce(const UpdateRelease& release, const QUrl& url, const QString& part,
                                                 const ProgressFunction& progress, const CancelToken& cancel) {
  // Resumes from whatever an earlier attempt left; a part longer than the release is discarded,
  // and a complete one returns without a request, leaving the verdict to verification.
  qint64 have = lengthOf(part);
  if (have > release.size) {
    removeFile(part);
    have = 0;
  }
  if (have == release.size) co_return;

  QUrl current = url;
  for (int request = 1;; ++request) {
    const QString scheme = current.scheme();
    // Each hop, redirect targets included, must be https, or the attempt fails as a network error.
    if (scheme != QLatin1String("https")) throw network(QStringLiteral("insecure url (") + scheme + QLatin1Char(')'));
    QHash<QString, QString> headers{{QStringLiteral("User-Agent"), userAgent_},
                                    {QStringLiteral("Accept"), QStringLiteral("*/*")},
                                    {QStringLiteral("Accept-Encoding"), QStringLiteral("identity")},
                                    {QStringLiteral("Cache-Control"), QStringLiteral("no-cache")}};
    std::optional<qint64> offset;
    if (have > 0) offset = have;
    auto asking = transport_.get(current, std::move(headers), offset);
    std::shared_ptr<DownloadResponse> response = co_await std::move(asking);
    const int status = response->status();
    if (isRedirect(status)) {
      const auto location = response->header(QStringLiteral("location"));
      response->abort();
      if (!location || location->isEmpty()) throw network(QStringLiteral("redirect without location"));
      if (request == kMaxRequests) throw network(QStringLiteral("too many redirects"));
      // A relative Location resolves against the URL that answered.
      current = current.resolved(QUrl(*location));
      continue;
    }
    // The server refused the range, so the part is discarded and the next attempt starts from
    // zero.
    if (status == 416) {
      response->abort();
      removeFile(part);
      throw network(QStringLiteral("HTTP 416"));
    }
    if (status == 200) {
      // A 200 answer carries the whole body, so any partial file is dropped and writing restarts
      // at offset 0.
      if (have > 0) removeFile(part);
      auto draining = drain(response, release, part, 0, progress, cancel);
      co_await std::move(draining);
      co_return;
    }
    if (status == 206) {
      const qint64 start = rangeStartOf(response->header(QStringLiteral("content-range")));
      // Appends only when the server resumes exactly at the part's length, such as "bytes 500-"
      // for a 500-byte part; otherwise the part is discarded.
      if (start == have) {
        auto draining = drain(response, release, part, have, progress, cancel);
        co_await std::move(draining);
        co_return;
      }
      response->abort();
      removeFile(part);
      throw network(QStringLiteral("content-range mismatch (%1 != %2)").arg(start).arg(have));
    }
    response->abort();
    throw network(QStringLiteral("HTTP ") + QString::number(status));
  }
}

QCoro::Task<> DefaultUpdateDownloader::drain(std::shared_ptr<DownloadResponse> response, const UpdateRelease& release,
                                             const QString& part, qint64 offset, const ProgressFunction& progress,
                                             const CancelToken& cancel) {
  // Appends when resuming and truncates when starting over.
  const int fd = ::open(localPath(part).constData(), O_WRONLY | O_CREAT | O_CLOEXEC | (offset > 0 ? O_APPEND : O_TRUNC),
                        0644);
  if (fd < 0) {
    response->abort();
    throw FileSystemError(errno);
  }

  // Shared with the idle timer and cancel callbacks; decided freezes the first outcome, so a later
  // stop or chunk changes nothing.
  struct Drain {
    qint64 count = 0;
    qint64 reported = -1;
    bool complete = false;
    std::exception_ptr failure;
    bool decided() const { return complete || failure; }
  };
  auto state = std::make_shared<Drain>();
  state->count = offset;
  std::weak_ptr<DownloadResponse> weakResponse = response;
  // Only the first stop counts; it aborts through a weak reference, so the callbacks holding stop
  // never keep the response alive.
  auto stop = [state, weakResponse](std::exception_ptr failure) {
    if (state->decided()) return;
    state->failure = std::move(failure);
    if (auto r = weakResponse.lock()) r->abort();
  };

  Timer idle;
  // Re-armed on every chunk, so the timeout measures silence between chunks, not the total time.
  auto armIdle = [&] {
    idle = scheduler_.singleShot(kIdleLimit, [stop] { stop(std::make_exception_ptr(network(QStringLiteral("idle timeout")))); });
  };
  armIdle();
  Registration onCancel = cancel.onCancelled([stop] { stop(std::make_exception_ptr(cancelled())); });

  auto report = [&] {
    if (progress) progress(DownloadProgress{state->count});
    state->reported = state->count;
  };

  auto onChunk = [&](QByteArrayView chunk) {
    if (state->decided()) return;
    armIdle();
    // Bytes beyond release.size are dropped: size 1000, count 900 and a 300-byte chunk write 100
    // bytes and complete.
    const qint64 missing = release.size - state->count;
    const bool surplus = chunk.size() > missing;
    const qint64 take = surplus ? missing : chunk.size();
    try {
      writeAll(fd, chunk.data(), take);
    } catch (...) {
      stop(std::current_exception());
      return;
    }
    state->count += take;
    // Reports each time another kProgressStep bytes are written, and always at completion.
    if (state->count == release.size || state->count - state->reported >= kProgressStep) report();
    if (state->count == release.size) {
      state->complete = true;
      // Aborting ends the stream as soon as the full size is written, even if the server would
      // send more.
      response->abort();
    }
  };

  auto streaming = response->body(onChunk);
  // The stream's own error is only consulted last: a stop reason or completion wins, since the
  // abort they cause also ends the stream.
  const std::exception_ptr streamError = (co_await settle(std::move(streaming))).error;
  idle.cancel();
  onCancel.cancel();
  ::close(fd);

  if (state->failure) std::rethrow_exception(state->failure);
  if (state->complete) co_return;
  if (streamError) throw network(QStringLiteral("stream: ") + typeNameOf(streamError));
  // A body that ended early gives a short-body error; the part keeps what was written, so the next
  // attempt resumes from there.
  if (state->count < release.size) {
    throw network(QStringLiteral("short body (%1/%2)").arg(state->count).arg(release.size));
  }
}

}  // namespace movaro
