#include "core/subscription/fetch_ladder.h"

namespace movaro {

bool SubscriptionFetchLadder::shouldRetryWithLegacy(FailureCode code) {
  switch (code) {
    case FailureCode::fetchEmpty:
    case FailureCode::fetchBlockedByFirewall:
    case FailureCode::fetchTooLarge:
    case FailureCode::unknownSubscriptionFormat:
    case FailureCode::noNodes:
    case FailureCode::kernelParseFailed:
    case FailureCode::kernelPanic:
    case FailureCode::kernelOutputCorrupt:
    case FailureCode::kernelOutputShape:
    case FailureCode::malformedOutbounds:
      return true;
    default:
      return false;
  }
}

}  // namespace movaro
