/*
 * Copies an exported file into the Downloads folder named by the native side, under the first free
 * name among up to 99 numbered candidates. It then deletes the source and asks the native side to
 * reveal the copy. File work goes through HandoffFileOperations, which returns errno values;
 * handOff turns these into FileHandoffException with a user reason and an "os error" detail. The
 * exclusive create in copyToNewFile keeps an existing file from being overwritten when a name is
 * taken between the existence check and the copy.
 */
#include "platform/desktop/desktop_file_handoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/desktop/desktop_bridge.h"

namespace movaro {

namespace {

QString u8(const char* text) {
  return QString::fromUtf8(text);
}

// lstat does not follow links, so a symbolic link counts as an entry even when its target is gone.
bool entryExists(const QString& path) {
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

int closeKeepingError(int fd, int error) {
  ::close(fd);
  return error;
}

channels::Value pathArgument(const QString& path) {
  channels::Value map = channels::Value::object();
  map["path"] = path.toStdString();
  return map;
}

}  // namespace

// Builds each prefix from the root: "/Users/a/Downloads" makes "/Users", then "/Users/a", then the
// full path. EEXIST is tolerated at every step, so the final isDir check is what catches a plain
// file in the way and returns ENOTDIR.
int HandoffFileOperations::makeDirectories(const QString& path) {
  QString built;
  for (const QString& part : QDir::cleanPath(path).split(u'/', Qt::SkipEmptyParts)) {
    built += u'/' + part;
    if (::mkdir(QFile::encodeName(built).constData(), 0755) != 0 && errno != EEXIST) return errno;
  }
  return QFileInfo(path).isDir() ? 0 : ENOTDIR;
}

int HandoffFileOperations::copyToNewFile(const QString& source, const QString& target) {
  const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat info {};
  if (::fstat(in, &info) != 0) return closeKeepingError(in, errno);
  const QByteArray targetName = QFile::encodeName(target);
  // O_EXCL with O_CREAT fails with EEXIST when anything, a link included, is at the target. The
  // new file takes the source's permission bits.
  const int out = ::open(targetName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         info.st_mode & 0777);
  if (out < 0) return closeKeepingError(in, errno);
  int error = 0;
  char buffer[65536];
  // Reads and writes retry on EINTR. A write that returns 0 is taken as EIO, so the inner loop
  // cannot spin.
  while (error == 0) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(out, buffer + written, static_cast<size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = w < 0 ? errno : EIO;
        break;
      }
      written += w;
    }
  }
  // A close failure on the target counts only when the copy itself succeeded. On any error the
  // partial target is unlinked.
  if (::close(out) != 0 && error == 0) error = errno;
  ::close(in);
  if (error != 0) ::unlink(targetName.constData());
  return error;
}

int HandoffFileOperations::remove(const QString& path) {
  return ::unlink(QFile::encodeName(path).constData()) == 0 ? 0 : errno;
}

QString FileHandoffMessages::saveFailed(const QString& reason, const QString& hint) {
  const QString message = reason.isEmpty() ? u8("没能存进「下载」文件夹。")
                                           : u8("没能存进「下载」文件夹（") + reason + u8("）。");
  return message + hint;
}

DesktopFileHandoff::DesktopFileHandoff(std::shared_ptr<DesktopBridge> bridge,
                                       std::shared_ptr<HandoffFileOperations> files)
    : bridge_(std::move(bridge)),
      files_(files ? std::move(files) : std::make_shared<HandoffFileOperations>()) {}

// The last point splits off the extension: "report.tar.gz" with n 3 gives "report.tar (3).gz", and
// ".env" with n 2 gives ".env (2)".
QString DesktopFileHandoff::candidateName(const QString& name, int n) {
  if (n == 1) return name;
  const qsizetype dot = name.lastIndexOf(u'.');
  // A leading point starts a hidden name, not an extension.
  const QString stem = dot > 0 ? name.left(dot) : name;
  const QString extension = dot > 0 ? name.mid(dot) : QString();
  return stem + u8(" (") + QString::number(n) + u')' + extension;
}

std::optional<QString> DesktopFileHandoff::freeTarget(const QString& directory, const QString& name) {
  for (int n = 1; n <= kMaxCopies; ++n) {
    const QString candidate = QDir(directory).filePath(candidateName(name, n));
    if (!entryExists(candidate)) return candidate;
  }
  return std::nullopt;
}

FileHandoffException DesktopFileHandoff::saveFailure(int errorNumber) {
  QString reason;
  QString hint;
  // Only EPERM adds a hint, about granting folder access. Errors not listed leave the reason
  // empty.
  switch (errorNumber) {
    case EPERM:
      reason = u8("没有访问权限");
      hint = u8("可以在「系统设置 › 隐私与安全性 › 文件和文件夹」里允许沐岚访问「下载」文件夹。");
      break;
    case EACCES:
      reason = u8("没有写入权限");
      break;
    case ENOSPC:
    case EDQUOT:
      reason = u8("磁盘空间不够");
      break;
    case EROFS:
      reason = u8("磁盘是只读的");
      break;
    default:
      break;
  }
  std::optional<QString> detail;
  // Zero means no known cause, so no os error detail is added.
  if (errorNumber != 0) {
    detail = u8("os error ") + QString::number(errorNumber) + u8(": ") +
             QString::fromLocal8Bit(std::strerror(errorNumber)).trimmed();
  }
  return FileHandoffException(FileHandoffMessages::saveFailed(reason, hint), detail);
}

// A thrown error, a non-string answer and a blank path all mean no folder.
QCoro::Task<std::optional<QString>> DesktopFileHandoff::downloadsDirectory() {
  try {
    const channels::Value answer = co_await bridge_->channel().invokeAsync("downloadsDirectory");
    if (!answer.is_string()) co_return std::nullopt;
    const QString path = QString::fromStdString(answer.get<std::string>());
    if (path.trimmed().isEmpty()) co_return std::nullopt;
    co_return path;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

QCoro::Task<bool> DesktopFileHandoff::reveal(QString path) {
  try {
    const channels::Value answer = co_await bridge_->channel().invokeAsync("revealFile", pathArgument(path));
    co_return answer.is_boolean() && answer.get<bool>();
  } catch (const std::exception&) {
    co_return false;
  }
}

QCoro::Task<FileHandoffResult> DesktopFileHandoff::handOff(QString path) {
  // Order matters: the source is checked, the folder is found and created, then candidates are
  // tried. The source is deleted only after a copy has succeeded.
  if (!QFileInfo(path).isFile()) throw FileHandoffException(u8("导出的文件不见了，请再导出一次。"));
  const std::optional<QString> downloads = co_await downloadsDirectory();
  if (!downloads) throw FileHandoffException(u8("找不到「下载」文件夹，没能保存；可以用「复制日志」。"));

  if (const int error = files_->makeDirectories(*downloads); error != 0) throw saveFailure(error);
  const QString name = QFileInfo(path).fileName();
  std::optional<QString> target;
  for (int n = 1; n <= kMaxCopies && !target; ++n) {
    const QString candidate = QDir(*downloads).filePath(candidateName(name, n));
    // Skipping known entries saves a copy attempt, but the exclusive create still decides.
    if (entryExists(candidate)) continue;
    const int error = files_->copyToNewFile(path, candidate);
    if (error == EEXIST) continue;  // taken meanwhile
    if (error != 0) throw saveFailure(error);
    target = candidate;
  }
  if (!target) throw FileHandoffException(FileHandoffMessages::saveFailed(u8("同名的文件已有 99 份")));

  // A failed reveal does not fail the hand-off; it is only reported in the result.
  files_->remove(path);
  const bool revealed = co_await reveal(*target);
  co_return FileHandoffResult::saved(*target, revealed);
}

}  // namespace movaro
