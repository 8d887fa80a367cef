#pragma once

#include <optional>

#include <QCoro/QCoroTask>
#include <QString>

#include "core/async/cancel_token.h"
#include "core/model/subscription.h"

namespace movaro {

// Which user agent a download presents: the primary one ends in the core-compatibility suffix,
// the legacy one does not (some providers answer only one of them usefully).
enum class FetchIdentity { primary, legacy };

QString toName(FetchIdentity value);
std::optional<FetchIdentity> fetchIdentityFromName(const QString& name);

// One downloaded subscription: the decoded, trimmed body (never empty) and what the provider
// said about it in headers and status lines.
struct FetchedSubscription {
  QString body{};
  std::optional<SubscriptionUserInfo> userInfo{};
  std::optional<SubscriptionProfile> profile{};
  std::optional<SubscriptionStatusInfo> statusInfo{};

  friend bool operator==(const FetchedSubscription&, const FetchedSubscription&) = default;
};

// Downloads one subscription. Fails with SubscriptionFetchException, or with the cancelled
// MovaroFailure once the token is cancelled.
class SubscriptionFetcher {
 public:
  virtual ~SubscriptionFetcher() = default;

  virtual QCoro::Task<FetchedSubscription> fetch(QString url, CancelToken cancel,
                                                 FetchIdentity identity = FetchIdentity::primary) = 0;
  // A smaller, quicker download for the connection check that accepts a cut body.
  virtual QCoro::Task<FetchedSubscription> probe(QString url, std::optional<CancelToken> cancel = std::nullopt) = 0;
};

}  // namespace movaro
