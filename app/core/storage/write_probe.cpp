/*
 * Turns a failed write into a failure kind that the screens can show. probeWriteFailure tests the
 * target's folder from the broadest check to the most direct: the mount's read-only flag, then
 * creating, filling and syncing a temporary file beside the target, then opening an existing
 * target for writing. The errno of any step that fails goes through storageFailureOfSystemError.
 */
#include "core/storage/write_probe.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QFile>
#include <QFileInfo>

namespace movaro {

// Disk-full and quota errors both become diskFull. Only errors that are not listed keep the
// caller's detail.
StorageFailure storageFailureOfSystemError(int systemError, const QString& detail) {
  switch (systemError) {
    case ENOSPC:
    case EDQUOT:
      return {StorageFailureKind::diskFull, {}};
    case EROFS:
      return {StorageFailureKind::readOnly, {}};
    case EACCES:
    case EPERM:
      return {StorageFailureKind::denied, {}};
    default:
      return {StorageFailureKind::other, detail};
  }
}

StorageFailure probeWriteFailure(const QString& filePath, const QString& detail) {
  const QFileInfo info(filePath);
  const QByteArray folder = QFile::encodeName(info.absolutePath());
  struct statvfs fs {};
  // A failed statvfs decides nothing, so the probe goes on to the file tests.
  if (::statvfs(folder.constData(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) {
    return {StorageFailureKind::readOnly, {}};
  }
  // A new file beside it, as a save writes one before it replaces the old, with a block of data.
  QByteArray probe = folder + "/.movaro-write-probe-XXXXXX";
  // mkstemp rewrites the six X characters in place, so probe then holds the real name that unlink
  // removes.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return storageFailureOfSystemError(errno, detail);
  const QByteArray block(4096, '\0');
  int error = 0;
  if (::write(fd, block.constData(), static_cast<size_t>(block.size())) != block.size() || ::fsync(fd) != 0) {
    // A short write that sets no errno is counted as a full disk.
    error = errno == 0 ? ENOSPC : errno;
  }
  ::close(fd);
  ::unlink(probe.constData());
  if (error != 0) return storageFailureOfSystemError(error, detail);
  if (info.exists()) {
    // Opened for writing without truncating: an immutable file refuses this.
    const int file = ::open(QFile::encodeName(filePath).constData(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) return storageFailureOfSystemError(errno, detail);
    ::close(file);
  }
  // Every probe passed, so the cause stays unknown and the caller's detail is kept.
  return {StorageFailureKind::other, detail};
}

}  // namespace movaro
