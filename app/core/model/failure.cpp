/*
 * Names failure codes and builds the application's failure values. Code names come from one table
 * indexed by the code's value, so the table must list codes in FailureCode declaration order;
 * names round-trip through toName and failureCodeFromName. MovaroFailure fixes its what() text at
 * construction and prints itself through the virtual typeName. That lets KernelConfigException,
 * which only its three factories build, show its own type name.
 */
#include "core/model/failure.h"

#include <array>

#include "core/model/enum_names.h"
#include "core/model/hashing.h"

namespace movaro {

namespace {
constexpr std::array<const char*, kFailureCodeCount> kNames = {
    "invalidSubscriptionUrl", "duplicateSubscription", "subscriptionRemoved", "invalidRuleDomain",
    "duplicateRule", "ruleRemoved", "fetchBadUrl", "fetchHttpStatus", "fetchEmpty", "fetchOffline",
    "fetchTimedOut", "fetchCannotFindHost", "fetchInsecureHttp", "fetchBlockedByFirewall",
    "fetchTooLarge", "fetchTransport", "unknownSubscriptionFormat", "noNodes", "kernelParseFailed",
    "kernelOutputCorrupt", "kernelOutputShape", "kernelPanic", "emptyOutbounds",
    "malformedOutbounds", "selectedNodeNotFound", "noConnectionTarget", "noNetwork",
    "tunnelStartFailed", "kernelFatal", "kernelFatalInBackground", "planExpired", "planExhausted",
    "nodeNotInSubscription", "switchNodeFailed", "setModeFailed", "autoReconnectSuspended",
    "tunnelDroppedBySystem", "vpnPermissionDenied", "vpnPrepareInProgress", "vpnPrepareFailed",
    "vpnServiceStartFailed", "vpnRevoked", "helperNotInstalled", "helperInstallCancelled",
    "helperNoAnswer", "helperUnverified", "helperServiceStopped", "helperExitedUnexpectedly",
    "coreMissing", "localPortInUse", "proxyPolicyLocked", "cancelled", "platformCallFailed",
    "unknown", "connectTimeout", "otherVpnActive", "coreKilled", "tunCreateStuck", "coreCrashed",
    "tunAddressConflict", "coreRefused",
};
}  // namespace

QString toName(FailureCode code) { return enum_names::nameOf(kNames, code); }

std::optional<FailureCode> failureCodeFromName(const QString& name) {
  return enum_names::valueOf<FailureCode>(kNames, name);
}

MovaroFailure::MovaroFailure(FailureCode code, QString message, std::optional<QString> detail)
    : code_(code), message_(std::move(message)), detail_(std::move(detail)) {
  // The text is built once and kept as a std::string, so what() can return a pointer that lives as
  // long as the object. It uses the code name rather than typeName, so subclasses give the same
  // "fetchEmpty: <message>" form.
  what_ = (toName(code_) + QStringLiteral(": ") + message_).toStdString();
}

MovaroFailure::~MovaroFailure() = default;
// Defaulted copies carry what_ along, so a copy's what() matches its source.
MovaroFailure::MovaroFailure(const MovaroFailure&) = default;
MovaroFailure& MovaroFailure::operator=(const MovaroFailure&) = default;

QString MovaroFailure::typeName() const { return QStringLiteral("MovaroFailure"); }

QString MovaroFailure::toString() const {
  QString text = typeName() + u'(' + toName(code_) + QStringLiteral(", ") + message_;
  // The detail is added only when it is present and non-empty. Code fetchEmpty, message "m" and
  // detail "d" give "MovaroFailure(fetchEmpty, m; d)"; with an empty detail the result is
  // "MovaroFailure(fetchEmpty, m)".
  if (detail_ && !detail_->isEmpty()) text += QStringLiteral("; ") + *detail_;
  return text + u')';
}

const char* MovaroFailure::what() const noexcept { return what_.c_str(); }

KernelConfigException::KernelConfigException(FailureCode code, QString message)
    : MovaroFailure(code, std::move(message)) {}

KernelConfigException KernelConfigException::emptyOutbounds() {
  return KernelConfigException(FailureCode::emptyOutbounds,
                               QStringLiteral("没有可用线路，请先导入订阅或检查套餐是否已到期"));
}

KernelConfigException KernelConfigException::malformedOutbounds(const QString& reason) {
  // The reason follows the fixed sentence directly; no separator is added here.
  return KernelConfigException(FailureCode::malformedOutbounds, QStringLiteral("线路数据格式不对：") + reason);
}

KernelConfigException KernelConfigException::selectedNodeNotFound(const QString& tag) {
  return KernelConfigException(FailureCode::selectedNodeNotFound,
                               QStringLiteral("线路「") + tag + QStringLiteral("」已不在当前订阅里，请重新选择"));
}

QString KernelConfigException::typeName() const { return QStringLiteral("KernelConfigException"); }

std::size_t qHash(const MovaroFailure& failure, std::size_t seed) noexcept {
  // Covers the three fields operator== compares. what_ is left out because it is derived from the
  // code and the message.
  return hashing::combine(seed, failure.code(), failure.message(), failure.detail());
}

}  // namespace movaro
