#pragma once

#include <QString>

namespace movaro {

// Why the saved state could not be written (or read), as far as the screens tell it apart.
enum class StorageFailureKind {
  diskFull,        // no space left on the device
  readOnly,        // a read-only file system
  denied,          // the file or its folder refuses changes (permissions, immutable)
  keyLocked,       // the key store is locked for now
  keyUnavailable,  // the key store refused the key
  writesOff,       // writing is off until the next start (the stored state was not read)
  other,
};

// A failed save: its kind and, for `other`, the system's own words.
struct StorageFailure {
  StorageFailureKind kind = StorageFailureKind::other;
  QString detail{};

  // A later attempt may succeed; a session whose writing is off never saves.
  bool retries() const { return kind != StorageFailureKind::writesOff; }

  friend bool operator==(const StorageFailure&, const StorageFailure&) = default;
};

// A store's file that could not be read when the store was opened: the store started empty.
struct UnreadableStoreFile {
  QString filePath{};     // the set-aside name, or the file's own path when it stayed
  bool setAside = false;  // renamed before a write could replace it

  friend bool operator==(const UnreadableStoreFile&, const UnreadableStoreFile&) = default;
};

}  // namespace movaro
