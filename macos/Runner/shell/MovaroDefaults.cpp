#include "MovaroDefaults.h"

#include <QSettings>
#include <QVariantMap>

#include "core/storage/typed_settings_format.h"
#include "bundle_id.h"

namespace movaro::runner {

MovaroDefaults MovaroDefaults::in(const SystemPaths& paths) {
  return MovaroDefaults(paths.resolve(u"~/Library/Preferences/" MOVARO_BUNDLE_ID ".json"));
}

QVariant MovaroDefaults::trayLabelsValue() const {
  return QSettings(path_, typedSettingsFormat()).value(QLatin1String(trayLabelsKey));
}

std::optional<Labels> MovaroDefaults::trayLabels() const {
  const QVariant value = trayLabelsValue();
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
  const QVariant value = QSettings(path_, typedSettingsFormat()).value(QLatin1String(keepRunningOnCloseKey));
  return value.typeId() == QMetaType::Bool ? value.toBool() : true;
}

bool MovaroDefaults::setKeepRunningOnClose(bool keepRunning) const {
  return write(QLatin1String(keepRunningOnCloseKey), keepRunning);
}

bool MovaroDefaults::write(const QString& key, const QVariant& value) const {
  // A fresh object each time: QSettings keeps an error status for good once it saw one.
  QSettings settings(path_, typedSettingsFormat());
  settings.setValue(key, value);
  settings.sync();
  return settings.status() == QSettings::NoError;
}

}  // namespace movaro::runner
