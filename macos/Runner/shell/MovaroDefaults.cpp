/*
 * Reads and writes Movaro's preferences in one settings file, opening a SettingsFile on the stored
 * path for each access. Reads check the stored type and fall back, to nullopt or to true, when it
 * differs. Every write goes through write, which reports success only when the outcome is saved.
 */
#include "MovaroDefaults.h"

#include <QDateTime>
#include <QVariantMap>

#include "core/storage/settings_file.h"
#include "bundle_id.h"

namespace movaro::runner {

MovaroDefaults MovaroDefaults::in(const SystemPaths& paths) {
  return MovaroDefaults(paths.resolve(u"~/Library/Preferences/" MOVARO_BUNDLE_ID ".json"));
}

QVariant MovaroDefaults::trayLabelsValue() const {
  return SettingsFile(path_).value(QLatin1String(trayLabelsKey));
}

std::optional<Labels> MovaroDefaults::trayLabels() const {
  const QVariant value = trayLabelsValue();
  // A labels map holding even one non-text value reads as nullopt as a whole, not as a partial
  // map: {"a": "x", "b": 1} gives nullopt.
  if (value.typeId() != QMetaType::QVariantMap) return std::nullopt;
  const QVariantMap map = value.toMap();
  Labels labels;
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    if (it.value().typeId() != QMetaType::QString) return std::nullopt;
    labels.insert(it.key(), it.value().toString());
  }
  return labels;
}

bool MovaroDefaults::setTrayLabels(const Labels& labels) const {
  QVariantMap map;
  for (auto it = labels.cbegin(); it != labels.cend(); ++it) map.insert(it.key(), it.value());
  return write(QLatin1String(trayLabelsKey), map);
}

bool MovaroDefaults::keepRunningOnClose() const {
  const QVariant value = SettingsFile(path_).value(QLatin1String(keepRunningOnCloseKey));
  // An absent or non-boolean value gives true, so keeping running is the default.
  return value.typeId() == QMetaType::Bool ? value.toBool() : true;
}

bool MovaroDefaults::setKeepRunningOnClose(bool keepRunning) const {
  return write(QLatin1String(keepRunningOnCloseKey), keepRunning);
}

bool MovaroDefaults::write(const QString& key, const QVariant& value) const {
  // Written as App's store writes: a damaged file is set aside first, and never written over.
  const SettingsFile file(path_);
  // The current UTC time goes into the name under which a damaged file is moved aside before the
  // write.
  return file.write(key, value, SettingsFile::asideName(path_, QDateTime::currentDateTimeUtc())).outcome ==
         SettingsFile::Written::Outcome::saved;
}

}  // namespace movaro::runner
