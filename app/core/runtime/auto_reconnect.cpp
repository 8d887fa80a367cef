#include "core/runtime/auto_reconnect.h"

#include "core/model/failure.h"

namespace movaro {

bool continuesAutoReconnectAfter(const MovaroFailure& failure) {
  switch (failure.code()) {
    case FailureCode::noConnectionTarget:
    case FailureCode::emptyOutbounds:
    case FailureCode::malformedOutbounds:
    case FailureCode::selectedNodeNotFound:
    case FailureCode::planExpired:
    case FailureCode::planExhausted:
    case FailureCode::vpnPermissionDenied:
    case FailureCode::vpnRevoked:
    case FailureCode::helperNotInstalled:
    case FailureCode::helperInstallCancelled:
    case FailureCode::helperUnverified:
    case FailureCode::coreMissing:
    case FailureCode::autoReconnectSuspended:
    case FailureCode::otherVpnActive:
    case FailureCode::tunAddressConflict:
    case FailureCode::coreRefused:
    case FailureCode::cancelled:
      return false;
    default:
      return true;
  }
}

}  // namespace movaro
