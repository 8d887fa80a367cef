#pragma once

#include <optional>

#include <QMap>
#include <QString>
#include <QVariant>

#include "SystemPaths.h"

namespace movaro::runner {

// Labels by key, as App sends them on bridge/tray.
using Labels = QMap<QString, QString>;

// Movaro's own preferences: one JSON file in App's typed settings format, shared with App's
// store (core/storage/settings_file.h), so that a boolean stays a boolean and the saved labels stay
// a map of texts. A value of another type under a key reads as absent. Every access opens the file
// afresh, so the helper client's queue may read it while the main thread writes.
class MovaroDefaults {
 public:
  static constexpr const char* trayLabelsKey = "movaro.macos.trayLabels";
  static constexpr const char* keepRunningOnCloseKey = "movaro.macos.keepRunningOnClose";

  explicit MovaroDefaults(QString filePath) : path_(std::move(filePath)) {}
  // ~/Library/Preferences/<bundle id>.json as this build places it.
  static MovaroDefaults in(const SystemPaths& paths);

  const QString& filePath() const { return path_; }

  // The raw value under the labels key (invalid when none).
  QVariant trayLabelsValue() const;
  // The saved labels when they are a map whose values are all texts.
  std::optional<Labels> trayLabels() const;
  // False when the file could not be written, or could not be read and not be set aside.
  bool setTrayLabels(const Labels& labels) const;

  // The stored boolean; true when none is stored or the value is of another type.
  bool keepRunningOnClose() const;
  bool setKeepRunningOnClose(bool keepRunning) const;

 private:
  bool write(const QString& key, const QVariant& value) const;

  QString path_;
};

}  // namespace movaro::runner
