/*
 * Declares the fetch failure kinds, the optional extras a failure can carry, the
 * SubscriptionFetchException that holds both, and SubscriptionFetchErrors, whose static factories
 * produce each failure with its wording.
 */
#pragma once

#include <cstdint>
#include <optional>

#include <QString>

#include "core/model/failure.h"
#include "core/model/subscription.h"

namespace movaro {

// The order is relied on: the name table and the FailureCode table are both indexed by each
// member's position.
enum class FetchFailureKind {
  badUrl,
  httpStatus,
  empty,
  offline,
  timedOut,
  cannotFindHost,
  insecureHttp,
  blockedByFirewall,
  tooLarge,
  transport,
};

QString toName(FetchFailureKind value);
std::optional<FetchFailureKind> fetchFailureKindFromName(const QString& name);
FailureCode failureCodeOf(FetchFailureKind kind);

// Each member stays empty unless the factory for that kind sets it: statusCode only for
// httpStatus, and userInfo and profile only for empty and tooLarge.
struct SubscriptionFetchExtras {
  std::optional<int> statusCode{};
  std::optional<SubscriptionUserInfo> userInfo{};
  std::optional<SubscriptionProfile> profile{};
};

// A failed subscription download. The message is the sentence shown to the user; the provider's
// headers ride along when they were read before the body proved unusable.
class SubscriptionFetchException : public MovaroFailure {
 public:
  using Extras = SubscriptionFetchExtras;

  // The FailureCode given to MovaroFailure is derived from kind, so the two cannot disagree.
  SubscriptionFetchException(FetchFailureKind kind, QString message, Extras extras = {});

  FetchFailureKind kind() const { return kind_; }
  const std::optional<int>& statusCode() const { return extras_.statusCode; }
  const std::optional<SubscriptionUserInfo>& userInfo() const { return extras_.userInfo; }
  const std::optional<SubscriptionProfile>& profile() const { return extras_.profile; }

  QString typeName() const override;

 private:
  FetchFailureKind kind_;
  Extras extras_;
};

// Every SubscriptionFetchException of the fetcher, with its wording.
class SubscriptionFetchErrors {
 public:
  static SubscriptionFetchException badUrl();
  static SubscriptionFetchException insecureHttp();
  static SubscriptionFetchException offline();
  static SubscriptionFetchException timedOut();
  static SubscriptionFetchException cannotFindHost();
  static SubscriptionFetchException httpStatus(int status);
  static SubscriptionFetchException empty(std::optional<SubscriptionProfile> profile,
                                          std::optional<SubscriptionUserInfo> userInfo);
  static SubscriptionFetchException tooLarge(std::int64_t byteCount, std::optional<SubscriptionProfile> profile,
                                             std::optional<SubscriptionUserInfo> userInfo);
  static SubscriptionFetchException blockedByFirewall();
  static SubscriptionFetchException transport(const QString& reason);

  // The fetcher's cancelled failure: code cancelled, "订阅拉取已取消".
  static const MovaroFailure& cancelled();
};

}  // namespace movaro
