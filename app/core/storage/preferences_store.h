#pragma once

#include <QCoro/QCoroTask>

#include "core/model/app_preferences.h"

namespace movaro {

// The user's settings on the key-value store.
class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;

  // From the store itself, not from a cached copy; absent or mistyped keys read as defaults.
  virtual AppPreferences read() const = 0;
  // Writes only the fields that differ from what is stored; never raises.
  virtual QCoro::Task<> write(AppPreferences preferences) = 0;
};

}  // namespace movaro
