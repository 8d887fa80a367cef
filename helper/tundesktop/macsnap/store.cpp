/*
 * Keeps the snapshot file on disk and guards it with a separate lock file. Save, Load and
 * AcquireLock first run verifyDir on the containing directory, so each works only inside a real
 * directory owned by root and not writable by group or others. Save writes a freshly created
 * temporary file in that directory, flushes it and renames it over the path, so a reader sees
 * either the old file or the new one whole. Load opens without following links, checks the opened
 * file, caps its size and decodes it, sorting failures into the Error classes. AcquireLock holds a
 * non-blocking exclusive flock on "<path>.lock" until release or destruction.
 */
#include "tundesktop/macsnap/store.h"

#include "desktop/helpercfg/encode.h"
#include "desktop/helpercfg/text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

namespace movaro::helper::macsnap {
namespace {

// "/var/x/snap.json" gives "/var/x"; a bare "snap.json" gives "." so verifyDir checks the working
// directory.
std::string dirOfPath(const std::string& path) {
  const auto p = std::filesystem::path(path).parent_path().string();
  return p.empty() ? "." : p;
}

// Only ENOENT carries NotExist, which Load uses to treat a missing directory as "no snapshot".
Error sysError(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err), err == ENOENT ? static_cast<unsigned>(Sentinel::NotExist) : 0);
}

// Seeded once per thread; the suffix is the decimal text of a 64-bit draw.
std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng());
}

}  // namespace

Error verifyDir(const std::string& dir) {
  struct stat st {};
  // lstat does not follow links, so a symlink to a directory fails S_ISDIR and counts as
  // Untrusted.
  if (lstat(dir.c_str(), &st) != 0) return sysError("lstat " + dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error::of(Sentinel::Untrusted).wrap("", ":目录 " + dir + " 必须是 root 所有、组和其他人不可写的真实目录");
  }
  return {};
}

// The state is taken by value because Version and Kernel are overwritten on this copy.
Error Save(const std::string& path, State state) {
  if (path.empty()) return Error("macsnap: 快照路径或内容为空");
  const auto dir = dirOfPath(path);
  if (auto err = verifyDir(dir)) return err;
  // Every saved file carries the current version and kernel, which is exactly what Load accepts.
  state.Version = kVersion;
  state.Kernel = kKernel;
  const auto bytes = encodeIndented(state);

  std::string tmp;
  int fd = -1;
  // Up to 16 names are tried. O_EXCL and O_NOFOLLOW make open fail rather than reuse an existing
  // file or follow a link; only EEXIST moves on to another name.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir + "/.tun-routes-" + randomSuffix() + ".tmp";
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return sysError("创建残留快照临时文件: open " + tmp, errno);
  // On every early return the guard closes the descriptor and unlinks the temporary file; keep is
  // set only after the rename, so the renamed snapshot is not deleted.
  struct Cleanup {
    std::string path;
    int fd;
    bool keep = false;
    ~Cleanup() {
      if (fd >= 0) close(fd);
      if (!keep) unlink(path.c_str());
    }
  } guard{tmp, fd};
  size_t off = 0;
  while (off < bytes.size()) {
    const auto n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sysError("写残留快照: write " + tmp, errno);
    off += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the name never points at a file whose content is not
  // yet on disk.
  if (fsync(fd) != 0) return sysError("落盘残留快照: sync " + tmp, errno);
  // The creation mode is reduced by the umask; fchmod sets exactly 0600.
  if (fchmod(fd, 0600) != 0) return sysError("chmod " + tmp, errno);
  // Cleared first, so the guard does not close the descriptor a second time when close fails.
  guard.fd = -1;
  if (close(fd) != 0) return sysError("close " + tmp, errno);
  // Both names are in the same directory, so the rename replaces the old snapshot in one step.
  if (rename(tmp.c_str(), path.c_str()) != 0) return sysError("rename " + tmp + " " + path, errno);
  guard.keep = true;
  return {};
}

LoadResult Load(const std::string& path) {
  LoadResult r;
  if (auto err = verifyDir(dirOfPath(path))) {
    // A missing directory means no snapshot: the result has neither state nor error.
    if (!err.is(Sentinel::NotExist)) r.error = err;
    return r;
  }
  // O_NOFOLLOW makes a link at the last path component fail with ELOOP. O_NONBLOCK keeps a FIFO
  // from blocking the open before the type check below.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return r;
    if (e == ELOOP) {
      r.error = Error::of(Sentinel::Untrusted).wrap("", ":" + path + " 是符号链接");
    } else {
      r.error = sysError("打开残留快照 " + path + ": open " + path, e);
    }
    return r;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  // fstat checks the descriptor that is read, not the name again, so the file checked is the file
  // decoded.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    r.error = Error::of(Sentinel::Untrusted).wrap("", ":" + path + " 必须是 root 所有、别人不可写的普通文件");
    return r;
  }
  std::string text;
  char buf[65536];
  // Reads until EOF or until the size exceeds the cap. A file of exactly 1048576 bytes reaches EOF
  // and is accepted; 1048577 bytes stops the loop and is Corrupt. At most one extra buffer is
  // held.
  while (text.size() <= kMaxSnapshotBytes) {
    const auto n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = sysError("read " + path, errno);
      return r;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > kMaxSnapshotBytes) {
    r.error = Error::of(Sentinel::Corrupt).wrap("", ":文件超过 " + std::to_string(kMaxSnapshotBytes) + " 字节");
    return r;
  }
  State s;
  try {
    // Any throw from parsing or from stateFromJson becomes Corrupt.
    s = stateFromJson(nlohmann::json::parse(text));
  } catch (const std::exception& e) {
    r.error = Error::of(Sentinel::Corrupt).wrap("", ":" + helpercfg::ReaderErrorText(e));
    return r;
  }
  // With the matching kernel, version 1 gives the state and version 2 or higher gives Newer. Any
  // other kernel, or version 0 or below, gives Corrupt.
  if (s.Kernel == kKernel && s.Version == kVersion) {
    r.state = std::move(s);
  } else if (s.Kernel == kKernel && s.Version > kVersion) {
    r.error = Error::of(Sentinel::Newer).wrap(
        "", ":version=" + std::to_string(s.Version) + " > " + std::to_string(kVersion));
  } else {
    r.error = Error::of(Sentinel::Corrupt).wrap(
        "", ":kernel=" + helpercfg::Quote(s.Kernel) + " version=" + std::to_string(s.Version));
  }
  return r;
}

Error Remove(const std::string& path) {
  // A missing file counts as removed.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove " + path, errno);
  return {};
}

SnapshotLock& SnapshotLock::operator=(SnapshotLock&& o) noexcept {
  if (this != &o) {
    // The lock held by the target is dropped before taking over the other one's descriptor.
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void SnapshotLock::release() {
  if (fd_ < 0) return;
  flock(fd_, LOCK_UN);
  close(fd_);
  fd_ = -1;
}

LockResult AcquireLock(const std::string& path) {
  LockResult r;
  if (auto err = verifyDir(dirOfPath(path))) {
    r.error = err;
    return r;
  }
  // The lock lives on its own file, which Save's rename of the snapshot never replaces. The file
  // is created if absent and is left behind after release.
  const auto lockPath = path + ".lock";
  const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    r.error = sysError("打开存活锁 " + path + ".lock: open " + lockPath, errno);
    return r;
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    close(fd);
    // EWOULDBLOCK means another process holds the lock; it becomes the Locked class, which
    // CleanupFile reads as a live engine.
    r.error = e == EWOULDBLOCK ? Error::of(Sentinel::Locked) : sysError("拿存活锁 " + path + ".lock: flock", e);
    return r;
  }
  r.lock = SnapshotLock(fd);
  return r;
}

}  // namespace movaro::helper::macsnap
