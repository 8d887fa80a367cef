#pragma once

#include <QString>
#include <optional>

#include "core/async/instant.h"
#include "core/model/subscription.h"

namespace movaro {

// Reads the "STATUS=" and "REMARKS=" lines that some providers put into
// share-link bodies.
class StatusLineParser {
 public:
  // Looks only at the first 8192 UTF-16 code units, plain or Base64-wrapped.
  static std::optional<SubscriptionStatusInfo> fromBody(const QString& trimmedBody, Instant now);
  static std::optional<SubscriptionStatusInfo> parseLines(const QString& text, Instant now);
};

}  // namespace movaro
