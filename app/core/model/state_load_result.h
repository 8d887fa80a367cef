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
  // For `unreadable`: set aside because the key store kept refusing the key; it is read back at a
  // later start that gets the key, unless something is saved before.
  bool keyRefused = false;
  // For `ok`: the state came from the file set aside when the key store refused.
  bool readBack = false;
  // The file set aside when the key store refused, not read back because something was saved since.
  std::optional<QString> earlierFile{};

  friend bool operator==(const StateLoadResult&, const StateLoadResult&) = default;
};

}  // namespace movaro
