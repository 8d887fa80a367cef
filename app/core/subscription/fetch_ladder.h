#pragma once

#include <QStringList>

#include "core/model/failure.h"

namespace movaro {

// When a subscription download climbs from the primary to the legacy identity.
class SubscriptionFetchLadder {
 public:
  // The failures that an answer meant for other clients tends to cause: an empty, web-page or
  // oversized reply, or content that yields no usable nodes.
  static bool shouldRetryWithLegacy(FailureCode code);
  // One to four names of which one, lower-cased, holds a notice word: an answer telling old
  // clients to update rather than a node list.
  static bool looksLikeClientNotice(const QStringList& names);
};

}  // namespace movaro
