#pragma once

#include <cstdint>
#include <optional>

#include <QString>
#include <QStringList>

#include "core/model/node_text.h"

namespace movaro {

// Reads remaining traffic, expiry and days until the traffic reset out of informational node
// names; the status-line reader reuses its size and expiry readers.
class NodeTextInfoParser {
 public:
  static const QStringList& longTermWords();

  static std::optional<NodeTextInfo> parse(const QStringList& names);
  // "12.5 GB" -> 13421772800, exact for any number of fraction digits; none when it does not
  // read or exceeds the signed 64-bit range.
  static std::optional<std::int64_t> parseSize(const QString& text);
  static std::optional<NodeTextExpire> parseExpire(const QString& text);
};

}  // namespace movaro
