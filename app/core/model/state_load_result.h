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

  friend bool operator==(const StateLoadResult&, const StateLoadResult&) = default;
};

}  // namespace movaro
