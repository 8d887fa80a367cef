#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QFile>
#include <QString>

namespace movaro::test_support {

// Marks a file or directory immutable (as chattr +i does) for its lifetime: not even root may
// change, rename or replace it. `active()` is false where the file system has no such flag.
class ImmutablePath {
 public:
  explicit ImmutablePath(QString path) : path_(std::move(path)) { active_ = set(true); }
  ~ImmutablePath() {
    if (active_) set(false);
  }
  ImmutablePath(const ImmutablePath&) = delete;
  ImmutablePath& operator=(const ImmutablePath&) = delete;

  bool active() const { return active_; }

 private:
  bool set(bool on) const {
    const QByteArray native = QFile::encodeName(path_);
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  QString path_;
  bool active_ = false;
};

}  // namespace movaro::test_support
