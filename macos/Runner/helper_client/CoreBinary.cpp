/*
 * Gives a path from which the bundled core binary can be run. An executable without the quarantine
 * mark is used in place; a marked one is copied into a private directory, made executable and
 * unmarked, and an existing copy with the same size and modification time is reused. If any step
 * fails, the mark is removed from the bundled file in place and that path is returned anyway, with
 * the failure logged.
 */
#include "CoreBinary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "Fd.h"
#include "Quarantine.h"
#include "RunnerLog.h"

namespace movaro::runner::CoreBinary {

namespace {

// The message pairs the action with the strerror text of `error`.
QString systemError(const QString& what, int error) {
  return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
}

// Every missing directory made with mode 0700, as the copy directory itself.
std::optional<QString> makeDirectories(const QString& dir) {
  // The path is built up one part at a time from the root. Only directories it creates get 0700;
  // existing ones keep their modes.
  const auto parts = QDir::cleanPath(QDir(dir).absolutePath()).split(u'/', Qt::SkipEmptyParts);
  QString path;
  for (const auto& part : parts) {
    path += u'/' + part;
    const auto native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) == 0) continue;
    const int error = errno;
    struct stat st{};
    if (error == EEXIST && ::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // An existing non-directory is reported as ENOTDIR rather than EEXIST.
    return systemError(QStringLiteral("mkdir ") + path, error == EEXIST ? ENOTDIR : error);
  }
  return std::nullopt;
}

// A copy with the original's extended attributes and modification time, as the system's copy
// keeps them: the time is what tells a later call that the copy is current.
std::optional<QString> copyFile(const QString& from, const QString& to) {
  const auto src = QFile::encodeName(from), dst = QFile::encodeName(to);
  Fd in(::open(src.constData(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) return systemError(QStringLiteral("open ") + from, errno);
  // O_EXCL and O_NOFOLLOW make this fail when anything, a symlink included, already sits at the
  // destination, so the caller must unlink it first.
  Fd out(::open(dst.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return systemError(QStringLiteral("create ") + to, errno);
  // errno is saved before unlink can change it, and the partial copy is removed.
  auto fail = [&](const QString& what) {
    const int error = errno;
    ::unlink(dst.constData());
    return systemError(what, error);
  };
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const auto n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(QStringLiteral("read ") + from);
    if (n == 0) break;
    // Short writes are continued until the whole chunk is written.
    for (ssize_t done = 0; done < n;) {
      const auto w = ::write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(QStringLiteral("write ") + to);
      done += w;
    }
  }
  // The first call sizes the NUL-separated name list. Attributes that cannot be read or set are
  // skipped without failing the copy, and the quarantine mark is copied along with the rest.
  const auto listSize = ::flistxattr(in.get(), nullptr, 0);
  if (listSize > 0) {
    std::vector<char> names(static_cast<size_t>(listSize));
    const auto got = ::flistxattr(in.get(), names.data(), names.size());
    for (ssize_t i = 0; i < got;) {
      const char* name = names.data() + i;
      i += static_cast<ssize_t>(std::strlen(name)) + 1;
      const auto size = ::fgetxattr(in.get(), name, nullptr, 0);
      if (size < 0) continue;
      std::vector<char> value(static_cast<size_t>(size));
      const auto read = ::fgetxattr(in.get(), name, value.data(), value.size());
      if (read >= 0) ::fsetxattr(out.get(), name, value.data(), static_cast<size_t>(read), 0);
    }
  }
  // The source's access and modification times, so a later sameFile sees the copy as current.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return fail(QStringLiteral("set time of ") + to);
  return std::nullopt;
}

}  // namespace

bool hasQuarantine(const QString& path) { return Quarantine::present(path); }

bool stripQuarantine(const QString& path) { return Quarantine::remove(path); }

// lstat compares symlinks as themselves; a missing file on either side gives false. Equal means
// equal size and equal modification time to the nanosecond.
bool sameFile(const QString& a, const QString& b) {
  struct stat sa{}, sb{};
  if (::lstat(QFile::encodeName(a).constData(), &sa) != 0 || ::lstat(QFile::encodeName(b).constData(), &sb) != 0)
    return false;
  return sa.st_size == sb.st_size && sa.st_mtim.tv_sec == sb.st_mtim.tv_sec && sa.st_mtim.tv_nsec == sb.st_mtim.tv_nsec;
}

std::optional<QString> runnablePath(const QString& bundled, const QString& copyDir, RunnerLog& log) {
  const auto native = QFile::encodeName(bundled);
  struct stat st{};
  // Anything but an executable regular file gives none.
  if (::stat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(native.constData(), X_OK) != 0)
    return std::nullopt;
  if (!hasQuarantine(bundled)) return bundled;

  const QString copy = copyDir + u'/' + QFileInfo(bundled).fileName();
  const auto copyNative = QFile::encodeName(copy);
  auto error = makeDirectories(copyDir);
  // The copy is made only when it is missing or differs. The old one is unlinked first because
  // copyFile refuses an existing destination.
  if (!error && !sameFile(bundled, copy)) {
    ::unlink(copyNative.constData());
    error = copyFile(bundled, copy);
  }
  // The copy was created 0600, so it needs the execute bits.
  if (!error && ::chmod(copyNative.constData(), 0755) != 0) error = systemError(QStringLiteral("chmod ") + copy, errno);
  if (!error) {
    // The copy carries the quarantine mark copied from the original, so it must be stripped before
    // use.
    if (!hasQuarantine(copy) || stripQuarantine(copy)) return copy;
    // EACCES only supplies the error text for the log line.
    error = systemError(QStringLiteral("去不掉副本的隔离标记 ") + copy, EACCES);
  }
  log.write(QStringLiteral("拷内核副本失败(%1),退回就地去隔离标记").arg(*error));
  // errno is read right after the failed removal. The bundled path is returned even then.
  if (!stripQuarantine(bundled)) {
    const int error = errno;
    log.write(QStringLiteral("内核的隔离标记去不掉(errno %1),子进程可能被系统拦下").arg(error));
  }
  return bundled;
}

}  // namespace movaro::runner::CoreBinary
