/*
 * Walks every FailureCode by integer value from zero up to kFailureCodeCount and checks that
 * continuesAutoReconnectAfter is false exactly for the listed codes and true for every other code.
 * The code's name labels any failing case.
 */
#include "core/runtime/auto_reconnect.h"

#include <gtest/gtest.h>

#include <QSet>

#include "core/model/failure.h"

namespace movaro {
namespace {

TEST(AutoReconnect, StopsOnlyForFailuresAnotherTryCannotMend) {
  const QSet<FailureCode> stopping{
      FailureCode::noConnectionTarget, FailureCode::emptyOutbounds,      FailureCode::malformedOutbounds,
      FailureCode::selectedNodeNotFound, FailureCode::planExpired,       FailureCode::planExhausted,
      FailureCode::vpnPermissionDenied, FailureCode::vpnRevoked,         FailureCode::helperNotInstalled,
      FailureCode::helperInstallCancelled, FailureCode::helperUnverified, FailureCode::coreMissing,
      FailureCode::autoReconnectSuspended, FailureCode::otherVpnActive,  FailureCode::tunAddressConflict,
      FailureCode::coreRefused,          FailureCode::cancelled};
  // The cast assumes the enum's values run contiguously from zero to kFailureCodeCount.
  for (int i = 0; i < kFailureCodeCount; ++i) {
    const auto code = static_cast<FailureCode>(i);
    EXPECT_EQ(continuesAutoReconnectAfter(MovaroFailure(code)), !stopping.contains(code)) << toName(code).toStdString();
  }
}

}  // namespace
}  // namespace movaro
