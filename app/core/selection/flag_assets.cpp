/*
 * Holds the lower-case region codes of the region table, built once on first use, and answers
 * case-insensitively whether a flag image exists for a code. A missing code never has one.
 */
#include "core/selection/flag_assets.h"

#include "core/selection/region_table.h"

namespace movaro {

const QSet<QString>& FlagAssets::regionCodes() {
  static const QSet<QString> codes = [] {
    QSet<QString> set;
    for (const RegionEntry& entry : regionTable()) set.insert(entry.code.toLower());
    return set;
  }();
  return codes;
}

bool FlagAssets::has(const std::optional<QString>& code) {
  return code && regionCodes().contains(code->toLower());
}

QString FlagAssets::assetKey(const QString& code) {
  return QStringLiteral("assets/flags/") + code.toLower() + QStringLiteral(".svg");
}

}  // namespace movaro
