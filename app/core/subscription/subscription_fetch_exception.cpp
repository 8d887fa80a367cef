/*
 * Maps each FetchFailureKind to its stored name and its FailureCode, and builds every fetch
 * failure with the sentence shown to the user. Each factory picks the kind, and the constructor
 * derives the MovaroFailure code from it through failureCodeOf. httpStatus, empty and tooLarge
 * also attach extras: the status code, or the provider's headers. The cancelled failure is a
 * single static MovaroFailure, not a SubscriptionFetchException.
 */
#include "core/subscription/subscription_fetch_exception.h"

#include <array>

#include "core/model/enum_names.h"

namespace movaro {

namespace {
// Both tables are indexed by the enum's position, so their entries must stay in FetchFailureKind's
// declaration order, and a new kind needs an entry in both.
constexpr std::array<const char*, 10> kKinds = {
    "badUrl",       "httpStatus",        "empty",    "offline",  "timedOut", "cannotFindHost",
    "insecureHttp", "blockedByFirewall", "tooLarge", "transport",
};
constexpr std::array<FailureCode, 10> kCodes = {
    FailureCode::fetchBadUrl,         FailureCode::fetchHttpStatus,        FailureCode::fetchEmpty,
    FailureCode::fetchOffline,        FailureCode::fetchTimedOut,          FailureCode::fetchCannotFindHost,
    FailureCode::fetchInsecureHttp,   FailureCode::fetchBlockedByFirewall, FailureCode::fetchTooLarge,
    FailureCode::fetchTransport,
};
}  // namespace

QString toName(FetchFailureKind value) { return enum_names::nameOf(kKinds, value); }
std::optional<FetchFailureKind> fetchFailureKindFromName(const QString& name) {
  return enum_names::valueOf<FetchFailureKind>(kKinds, name);
}
// Expects one of the ten declared kinds; the value's position selects the code.
FailureCode failureCodeOf(FetchFailureKind kind) { return kCodes[static_cast<std::size_t>(kind)]; }

SubscriptionFetchException::SubscriptionFetchException(FetchFailureKind kind, QString message, Extras extras)
    : MovaroFailure(failureCodeOf(kind), std::move(message)), kind_(kind), extras_(std::move(extras)) {}

QString SubscriptionFetchException::typeName() const { return QStringLiteral("SubscriptionFetchException"); }

SubscriptionFetchException SubscriptionFetchErrors::badUrl() {
  return {FetchFailureKind::badUrl, QStringLiteral("订阅地址无效，需以 http:// 或 https:// 开头")};
}

SubscriptionFetchException SubscriptionFetchErrors::insecureHttp() {
  return {FetchFailureKind::insecureHttp, QStringLiteral("订阅地址是 http 明文，请向服务商索取 https 地址")};
}

SubscriptionFetchException SubscriptionFetchErrors::offline() {
  return {FetchFailureKind::offline, QStringLiteral("设备没有联网，请检查网络")};
}

SubscriptionFetchException SubscriptionFetchErrors::timedOut() {
  return {FetchFailureKind::timedOut, QStringLiteral("连接订阅服务器超时，稍后再试一次")};
}

SubscriptionFetchException SubscriptionFetchErrors::cannotFindHost() {
  return {FetchFailureKind::cannotFindHost, QStringLiteral("连不上订阅服务器，请确认地址没写错")};
}

SubscriptionFetchException SubscriptionFetchErrors::httpStatus(int status) {
  QString message;
  // 401 and 403 share one message that includes the status, and 404 has its own; any other status,
  // e.g. 502, gets the generic wording with the number.
  if (status == 401 || status == 403) {
    message = QStringLiteral("订阅地址已失效或无权访问（HTTP ") + QString::number(status) + QStringLiteral("）");
  } else if (status == 404) {
    message = QStringLiteral("订阅地址不存在（HTTP 404）");
  } else {
    message = QStringLiteral("订阅服务器返回 HTTP ") + QString::number(status);
  }
  // The status is also kept in the extras, so callers can read it back through statusCode().
  return {FetchFailureKind::httpStatus, message, {.statusCode = status}};
}

SubscriptionFetchException SubscriptionFetchErrors::empty(std::optional<SubscriptionProfile> profile,
                                                          std::optional<SubscriptionUserInfo> userInfo) {
  return {FetchFailureKind::empty, QStringLiteral("订阅内容为空，可能是套餐已到期或地址填错了"),
          {.userInfo = std::move(userInfo), .profile = std::move(profile)}};
}

SubscriptionFetchException SubscriptionFetchErrors::tooLarge(std::int64_t byteCount,
                                                             std::optional<SubscriptionProfile> profile,
                                                             std::optional<SubscriptionUserInfo> userInfo) {
  // Integer division by 1 MiB rounds down: 5,500,000 bytes shows as 5 MB, and anything under
  // 1,048,576 bytes as 0 MB.
  const QString message = QStringLiteral("订阅内容异常地大（") + QString::number(byteCount / 1048576) +
                          QStringLiteral(" MB），已停止解析。");
  return {FetchFailureKind::tooLarge, message, {.userInfo = std::move(userInfo), .profile = std::move(profile)}};
}

SubscriptionFetchException SubscriptionFetchErrors::blockedByFirewall() {
  return {FetchFailureKind::blockedByFirewall, QStringLiteral("返回的是网页而不是订阅内容，请换个网络再试")};
}

SubscriptionFetchException SubscriptionFetchErrors::transport(const QString& reason) {
  // An empty reason is replaced by a fixed fallback, so the message never ends at the colon.
  return {FetchFailureKind::transport,
          QStringLiteral("无法连接订阅服务器：") + (reason.isEmpty() ? QStringLiteral("未知原因") : reason)};
}

const MovaroFailure& SubscriptionFetchErrors::cancelled() {
  // Built once on first use and returned by reference, so every caller gets the same object.
  static const MovaroFailure failure(FailureCode::cancelled, QStringLiteral("订阅拉取已取消"));
  return failure;
}

}  // namespace movaro
