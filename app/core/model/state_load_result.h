#pragma once

#include <optional>

#include <QString>

#include "core/model/app_preferences.h"
#include "core/model/persisted_state.h"

namespace movaro {

// The answer of the state store's first load. `state` is the empty initial state for
// `unreadable` and `unavailable`; `message` gives their reason and is none for `ok`.
struct StateLoadResult {
  StateLoadStatus status = StateLoadStatus::ok;
  PersistedState state{};
  std::optional<QString> message{};
  // Where the file that was not read lies now: its new name once set aside, else its own path.
  // None for `ok`.
  std::optional<QString> filePath{};
  // For `unreadable`: the file was renamed; false when renaming failed and it stays as it was.
  bool setAside = false;
  // For `unavailable`: the key store was only locked (busy), not refusing.
  bool keyLocked = false;
  // For `unreadable`: set aside because the key store kept refusing the key; it waits and is read
  // back as soon as its key is handed out.
  bool keyRefused = false;
  // A file set aside when the key store refused was read back into `state`.
  bool readBack = false;
  // A file set aside when the key store refused that still waits for its key, beside `filePath`.
  std::optional<QString> earlierFile{};
  // A file set aside when the key store refused that its key, handed out now, does not open: it
  // is no longer waited for. Told here when the state came from elsewhere.
  std::optional<QString> earlierUnreadable{};

  friend bool operator==(const StateLoadResult&, const StateLoadResult&) = default;
};

}  // namespace movaro
