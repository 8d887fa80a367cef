#pragma once

#include "tundesktop/macsnap/error.h"
#include "tundesktop/macsnap/state.h"

#include <optional>
#include <string>

namespace movaro::helper::macsnap {

inline constexpr std::size_t kMaxSnapshotBytes = 1048576;

// A real directory (no link) owned by root and writable by nobody else. A failing look-up is
// returned as it is (NotExist for a missing directory).
Error verifyDir(const std::string& dir);

// Writes the state atomically (temporary file, flush, mode 0600, rename) into a trusted directory.
Error Save(const std::string& path, State state);

struct LoadResult {
  std::optional<State> state;  // none, without error, when the directory or file does not exist
  Error error;
};
LoadResult Load(const std::string& path);

Error Remove(const std::string& path);

// The engine's liveness lock on "<path>.lock" (flock, exclusive, non-blocking). Released when
// destroyed or by release(); the lock file stays on disk.
class SnapshotLock {
 public:
  SnapshotLock() = default;
  explicit SnapshotLock(int fd) : fd_(fd) {}
  SnapshotLock(SnapshotLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SnapshotLock& operator=(SnapshotLock&& o) noexcept;
  ~SnapshotLock() { release(); }
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct LockResult {
  SnapshotLock lock;
  Error error;  // Locked when another process holds it
};
LockResult AcquireLock(const std::string& path);

}  // namespace movaro::helper::macsnap
