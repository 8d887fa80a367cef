#pragma once

#include <QString>
#include <QStringList>

namespace movaro {

// The engine's answer to a share-link list: its JSON array of outbounds, and the lines it wrote
// on standard error beside it (for each link it skipped, why).
struct KernelParseAnswer {
  QString outbounds{};
  QStringList remarks{};

  friend bool operator==(const KernelParseAnswer&, const KernelParseAnswer&) = default;
};

}  // namespace movaro
