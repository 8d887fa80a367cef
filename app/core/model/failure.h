#pragma once

#include <exception>
#include <optional>
#include <string>

#include <QString>

namespace movaro {

// Declaration order matters: the default sentences and the connection check follow it.
enum class FailureCode {
  // Input checks
  invalidSubscriptionUrl,
  duplicateSubscription,
  subscriptionRemoved,
  invalidRuleDomain,
  duplicateRule,
  ruleRemoved,
  // Subscription download
  fetchBadUrl,
  fetchHttpStatus,
  fetchEmpty,
  fetchOffline,
  fetchTimedOut,
  fetchCannotFindHost,
  fetchInsecureHttp,
  fetchBlockedByFirewall,
  fetchTooLarge,
  fetchTransport,
  // Subscription content and the engine's parser
  unknownSubscriptionFormat,
  noNodes,
  kernelParseFailed,
  kernelOutputCorrupt,
  kernelOutputShape,
  kernelPanic,
  // Engine configuration and node choice
  emptyOutbounds,
  malformedOutbounds,
  selectedNodeNotFound,
  noConnectionTarget,
  // Connecting and running
  noNetwork,
  tunnelStartFailed,
  kernelFatal,
  kernelFatalInBackground,
  planExpired,
  planExhausted,
  nodeNotInSubscription,
  switchNodeFailed,
  setModeFailed,
  autoReconnectSuspended,
  tunnelDroppedBySystem,
  // System VPN permission
  vpnPermissionDenied,
  vpnPrepareInProgress,
  vpnPrepareFailed,
  vpnServiceStartFailed,
  vpnRevoked,
  // Privileged helper and engine executable
  helperNotInstalled,
  helperInstallCancelled,
  helperNoAnswer,
  helperUnverified,
  helperServiceStopped,
  helperExitedUnexpectedly,
  coreMissing,
  localPortInUse,
  proxyPolicyLocked,
  // Generic
  cancelled,
  platformCallFailed,
  unknown,
  // Start-up of the virtual interface
  connectTimeout,
  otherVpnActive,
  coreKilled,
  tunCreateStuck,
  coreCrashed,
  tunAddressConflict,
  coreRefused,
};

inline constexpr int kFailureCodeCount = static_cast<int>(FailureCode::coreRefused) + 1;

QString toName(FailureCode code);
std::optional<FailureCode> failureCodeFromName(const QString& name);

// The application's failure value. An empty message means the code's default sentence applies;
// the detail is for the diagnostic log only.
class MovaroFailure : public std::exception {
 public:
  explicit MovaroFailure(FailureCode code, QString message = {}, std::optional<QString> detail = std::nullopt);
  ~MovaroFailure() override;
  MovaroFailure(const MovaroFailure&);
  MovaroFailure& operator=(const MovaroFailure&);

  FailureCode code() const { return code_; }
  const QString& message() const { return message_; }
  const std::optional<QString>& detail() const { return detail_; }

  // The failure's own type name, so that log lines can say which kind of failure escaped.
  virtual QString typeName() const;
  // "<type>(<code>, <message>[; <detail>])"
  QString toString() const;
  const char* what() const noexcept override;

  friend bool operator==(const MovaroFailure& a, const MovaroFailure& b) {
    return a.code_ == b.code_ && a.message_ == b.message_ && a.detail_ == b.detail_;
  }

 private:
  FailureCode code_;
  QString message_;
  std::optional<QString> detail_;
  std::string what_;
};

// Raised when no engine configuration can be built; made only by its factories.
class KernelConfigException : public MovaroFailure {
 public:
  static KernelConfigException emptyOutbounds();
  static KernelConfigException malformedOutbounds(const QString& reason);
  static KernelConfigException selectedNodeNotFound(const QString& tag);

  QString typeName() const override;

 private:
  KernelConfigException(FailureCode code, QString message);
};

std::size_t qHash(const MovaroFailure& failure, std::size_t seed = 0) noexcept;

}  // namespace movaro
