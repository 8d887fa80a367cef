#pragma once

#include "core/storage/preferences_store.h"

namespace movaro {

class KeyValueStore;

class DefaultPreferencesStore final : public PreferencesStore {
 public:
  // The key-value store must outlive this store.
  explicit DefaultPreferencesStore(KeyValueStore& store) : store_(store) {}

  AppPreferences read() const override;
  QCoro::Task<> write(AppPreferences preferences) override;

 private:
  KeyValueStore& store_;
};

}  // namespace movaro
