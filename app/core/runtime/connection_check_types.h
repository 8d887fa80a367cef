#pragma once

#include <functional>
#include <optional>
#include <variant>

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "core/async/cancel_token.h"
#include "core/async/instant.h"
#include "core/model/app_preferences.h"
#include "core/model/connection.h"
#include "core/model/subscription.h"
#include "core/subscription/subscription_fetch_exception.h"
#include "core/subscription/subscription_fetcher.h"

#include <QCoro/QCoroTask>

namespace movaro {

// The subscription a connection check is about.
struct CheckSubscriptionFacts {
  int subscriptionCount = 0;  // leaving out those being removed
  int lineCount = 0;          // connectable entries of the merged catalogue
  std::optional<QString> subscriptionId{};
  std::optional<QString> url{};
  std::optional<SubscriptionUserInfo> userInfo{};
  bool userInfoFresh = false;
  std::optional<Instant> lastRefreshedAt{};
  std::optional<QString> lastError{};
  bool refreshing = false;

  friend bool operator==(const CheckSubscriptionFacts&, const CheckSubscriptionFacts&) = default;
};

// One node as the check sees it.
struct CheckNode {
  QString tag{};
  QString name{};  // display name without flag emoji
  QString subscriptionId{};
  std::optional<QString> regionCode{};

  friend bool operator==(const CheckNode&, const CheckNode&) = default;
};

// The node a check is about and the nodes that can stand in for it.
struct CheckLineFacts {
  std::optional<QString> tag{};
  std::optional<QString> name{};
  std::optional<QString> subscriptionId{};
  QList<CheckNode> nodes{};

  bool targetConnectable() const;

  friend bool operator==(const CheckLineFacts&, const CheckLineFacts&) = default;
};

enum class AccessOutcome { ok, failed, timedOut };

struct LineResults {
  QMap<QString, int> results{};  // tag → latency in ms
  QStringList measured{};         // the tags that were measured, in order

  friend bool operator==(const LineResults&, const LineResults&) = default;
};

struct LineTestFailed {
  friend bool operator==(const LineTestFailed&, const LineTestFailed&) = default;
};

using LineMeasurement = std::variant<LineResults, LineTestFailed>;

struct SubscriptionProbeFetched {
  std::optional<SubscriptionUserInfo> userInfo{};

  friend bool operator==(const SubscriptionProbeFetched&, const SubscriptionProbeFetched&) = default;
};

struct SubscriptionProbeFailed {
  FetchFailureKind kind = FetchFailureKind::transport;
  std::optional<int> httpStatus{};
  bool certificateDate = false;

  friend bool operator==(const SubscriptionProbeFailed&, const SubscriptionProbeFailed&) = default;
};

using SubscriptionProbeOutcome = std::variant<SubscriptionProbeFetched, SubscriptionProbeFailed>;

// The input of one connection check: what the engine knew when it started, and how to look again.
struct ConnectionCheckContext {
  ConnectionSnapshot snapshot{};
  CheckSubscriptionFacts subscriptionFacts{};
  CheckLineFacts lineFacts{};
  TunnelMethod tunnelMethod = TunnelMethod::tun;
  std::optional<QString> failureText{};
  std::function<CheckSubscriptionFacts()> reloadSubscriptionFacts{};
  // The fetcher's diagnostic download.
  std::function<QCoro::Task<FetchedSubscription>(QString url, CancelToken cancel)> probeSubscription{};
  // Whether the node's protocol depends on an accurate clock; none when unknown.
  std::function<QCoro::Task<std::optional<bool>>(QString tag)> timeSensitive{};
};

}  // namespace movaro
