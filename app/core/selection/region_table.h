#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace movaro {

// One row of the region table: names match anywhere in the upper-cased node
// name, tokens only as whole tokens.
struct RegionEntry {
  QString code;
  QStringList names;
  QStringList tokens;

  bool operator==(const RegionEntry&) const = default;
};

// The 24 regions in the order that decides every tie.
const QList<RegionEntry>& regionTable();

}  // namespace movaro
