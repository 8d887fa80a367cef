/*
 * Sorts why a tunnel went down into a DropKind and decides whether auto-reconnect keeps going
 * after a failed attempt. Both are pure switches over the failure code, and codes that are not
 * listed fall to the default case, so a new code counts as a plain drop and keeps auto-reconnect
 * going.
 */
#include "core/runtime/auto_reconnect.h"

#include <array>

#include "core/model/enum_names.h"
#include "core/model/failure.h"

namespace movaro {

namespace {
// The names follow DropKind's declaration order, one per kind.
constexpr std::array<const char*, 6> kDropKindNames{"intentional",  "revoked",      "suspendedByPlatform",
                                                    "kernelFatal", "helperExited", "dropped"};
}  // namespace

QString toName(DropKind value) { return enum_names::nameOf(kDropKindNames, value); }

DropVerdict DropVerdict::classify(const std::optional<MovaroFailure>& lastError) {
  // No last error is treated like a cancelled one: both count as an intentional stop.
  if (!lastError) return {DropKind::intentional};
  switch (lastError->code()) {
    case FailureCode::cancelled:
      return {DropKind::intentional};
    case FailureCode::vpnRevoked:
      return {DropKind::revoked};
    case FailureCode::autoReconnectSuspended:
      return {DropKind::suspendedByPlatform};
    // The foreground and background kernel-fatal codes share one kind.
    case FailureCode::kernelFatal:
    case FailureCode::kernelFatalInBackground:
      return {DropKind::kernelFatal};
    // Three codes, the helper exit and the core being killed or crashing, all map to helperExited.
    case FailureCode::helperExitedUnexpectedly:
    case FailureCode::coreKilled:
    case FailureCode::coreCrashed:
      return {DropKind::helperExited};
    default:
      // Any other code, including one added later, is a plain drop.
      return {DropKind::dropped};
  }
}

bool continuesAutoReconnectAfter(const MovaroFailure& failure) {
  switch (failure.code()) {
    // Each listed code returns false and stops auto-reconnect; every other code returns true.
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
