#pragma once

#include <QSet>
#include <QString>
#include <optional>

namespace movaro {

// The regions that have a flag image "assets/flags/<code>.svg".
class FlagAssets {
 public:
  // The 24 region codes in lower case ("gb", never "uk").
  static const QSet<QString>& regionCodes();
  static bool has(const std::optional<QString>& code);
  // The asset key of a region's flag image.
  static QString assetKey(const QString& code);
};

}  // namespace movaro
