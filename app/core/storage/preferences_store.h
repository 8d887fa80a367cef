#pragma once

#include <QCoro/QCoroTask>

#include "core/model/app_preferences.h"
#include "core/model/storage_failure.h"

namespace movaro {

// The user's settings on the key-value store.
class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;

  // From the store itself, not from a cached copy; absent or mistyped keys read as defaults.
  virtual AppPreferences read() const = 0;
  // Writes only the fields that differ from what is stored; never raises. Answers why the store
  // does not read back every field written, none when it does.
  virtual QCoro::Task<std::optional<StorageFailure>> write(AppPreferences preferences) = 0;
  // The settings file that could not be read at open; none when it was read or there was none.
  virtual std::optional<UnreadableStoreFile> unreadableAtOpen() const = 0;
};

}  // namespace movaro
