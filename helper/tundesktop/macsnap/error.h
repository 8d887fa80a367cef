#pragma once

#include <initializer_list>
#include <string>

namespace movaro::helper::macsnap {

// The failure classes callers test for through any wrapping.
enum class Sentinel : unsigned {
  Locked = 1,     // the lock is held by another process (a live engine)
  Untrusted = 2,  // the directory or file fails the ownership, permission, type or link checks
  Corrupt = 4,    // too large, not decodable, wrong kernel, or version 0 or below
  Newer = 8,      // a version above the one known
  NotExist = 16,  // a missing file or directory
};

// An error value: empty text means no error. Wrapping keeps the classes of the wrapped error,
// joining keeps those of every part.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, unsigned classes = 0) : text_(std::move(text)), classes_(classes) {}
  static Error of(Sentinel s);

  explicit operator bool() const { return !text_.empty(); }
  const std::string& text() const { return text_; }
  bool is(Sentinel s) const { return (classes_ & static_cast<unsigned>(s)) != 0; }

  // "<prefix><this text><suffix>", keeping the classes.
  Error wrap(const std::string& prefix, const std::string& suffix = {}) const;

  // The texts of the present errors joined by line feeds; no error when none is present.
  static Error join(std::initializer_list<Error> errors);
  void add(const Error& other);

 private:
  std::string text_;
  unsigned classes_ = 0;
};

extern const char* const kErrSnapshotLocked;
extern const char* const kErrSnapshotUntrusted;
extern const char* const kErrSnapshotCorrupt;
extern const char* const kErrSnapshotNewer;

}  // namespace movaro::helper::macsnap
