// The preferences file: the typed settings format's reader, the preferences read from what it
// gives, and its writer, whose output reads back as the same settings.
#include <QBuffer>
#include <QVariant>

#include "core/model/app_preferences.h"
#include "core/storage/default_preferences_store.h"
#include "core/storage/memory_key_value_store.h"
#include "core/storage/typed_settings_format.h"
#include "fuzz_support.h"

using namespace movaro;

namespace {

QSettings::SettingsMap readMap(QByteArray bytes, bool* ok) {
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QSettings::SettingsMap map;
  *ok = readTypedSettings(buffer, map);
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool ok = false;
  const QSettings::SettingsMap map = readMap(fuzz::bytesOf(data, size), &ok);
  if (!ok) return 0;

  // The key-value store hands on a value only in the type asked for, as it does over the file.
  MemoryKeyValueStore store;
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    switch (it.value().typeId()) {
      case QMetaType::Bool:
        store.setBool(it.key(), it.value().toBool());
        break;
      case QMetaType::LongLong:
        store.setInt(it.key(), it.value().toLongLong());
        break;
      case QMetaType::QString:
        store.setString(it.key(), it.value().toString());
        break;
      default:
        break;
    }
  }
  DefaultPreferencesStore(store).read();

  QByteArray written;
  QBuffer out(&written);
  out.open(QIODevice::WriteOnly);
  fuzz::require(writeTypedSettings(out, map));
  bool again = false;
  fuzz::require(readMap(written, &again) == map && again);
  return 0;
}
