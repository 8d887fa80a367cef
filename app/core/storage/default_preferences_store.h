/*
 * Keeps AppPreferences in a KeyValueStore that it refers to but does not own; a write changes only
 * keys that differ and checks them by reading back.
 */
#pragma once

#include "core/storage/key_value_store.h"
#include "core/storage/preferences_store.h"

namespace movaro {

class DefaultPreferencesStore final : public PreferencesStore {
 public:
  // The key-value store must outlive this store.
  explicit DefaultPreferencesStore(KeyValueStore& store) : store_(store) {}

  AppPreferences read() const override;
  QCoro::Task<std::optional<StorageFailure>> write(AppPreferences preferences) override;
  std::optional<UnreadableStoreFile> unreadableAtOpen() const override;

 private:
  KeyValueStore& store_;
};

}  // namespace movaro
