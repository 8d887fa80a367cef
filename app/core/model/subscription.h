#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "core/async/instant.h"
#include "core/model/node_text.h"
#include "core/model/storage_failure.h"

namespace movaro {

enum class CustomNameSource { added, edited };

QString toName(CustomNameSource value);
std::optional<CustomNameSource> customNameSourceFromName(const QString& name);

// One node: `tag` is its identity in the merged catalogue and the engine's outbound name.
struct NodeEntry {
  QString tag{};
  QString displayName{};
  QString rawLink{};  // "" when the node came from a full configuration

  // The "node" is a line of plan information, not a server.
  bool informational() const;
  // "NodeEntry(<tag>)"
  QString toString() const;

  friend bool operator==(const NodeEntry&, const NodeEntry&) = default;
};

std::size_t qHash(const NodeEntry& value, std::size_t seed = 0) noexcept;

// The provider's traffic header.
struct SubscriptionUserInfo {
  std::optional<std::int64_t> upload{};
  std::optional<std::int64_t> download{};
  std::optional<std::int64_t> total{};
  std::optional<Instant> expire{};
  bool expireNever = false;

  // Remaining bytes, saturating in the 64-bit range; none without a total or any usage.
  std::optional<std::int64_t> remaining() const;

  friend bool operator==(const SubscriptionUserInfo&, const SubscriptionUserInfo&) = default;
};

// Facts of status lines in a subscription body.
struct SubscriptionStatusInfo {
  std::optional<std::int64_t> upload{};
  std::optional<std::int64_t> download{};
  std::optional<std::int64_t> total{};
  std::optional<std::int64_t> remaining{};
  std::optional<NodeTextExpire> expire{};
  std::optional<QString> remarksTitle{};

  QString toString() const;

  friend bool operator==(const SubscriptionStatusInfo&, const SubscriptionStatusInfo&) = default;
};

// The provider's profile headers; `updateIntervalHours` is 1..720.
struct SubscriptionProfile {
  std::optional<QString> title{};
  std::optional<int> updateIntervalHours{};

  friend bool operator==(const SubscriptionProfile&, const SubscriptionProfile&) = default;
};

// A field of a change set: not given (nullopt) keeps the old value; given as none clears it.
template <typename T>
using FieldChange = std::optional<std::optional<T>>;

// Gives the value "set to none" for a FieldChange.
template <typename T>
FieldChange<T> setToNone() {
  return FieldChange<T>(std::in_place, std::nullopt);
}

struct SubscriptionSourceChanges;

// One subscription.
struct SubscriptionSource {
  static constexpr int kDefaultFrequencyHours = 24;

  QString id{};
  QString url{};
  QList<NodeEntry> nodes{};
  std::optional<QString> outboundsJson{};
  std::optional<SubscriptionUserInfo> userInfo{};
  std::optional<Instant> userInfoFetchedAt{};
  std::optional<SubscriptionProfile> profile{};
  std::optional<SubscriptionStatusInfo> statusInfo{};
  std::optional<QString> customName{};
  std::optional<CustomNameSource> customNameSource{};  // only together with a custom name
  std::optional<Instant> lastRefreshedAt{};
  bool autoUpdate = true;
  int frequencyHours = kDefaultFrequencyHours;

  // A copy with the given fields replaced; the source of a custom name does not outlive it.
  SubscriptionSource copyWith(const SubscriptionSourceChanges& changes) const;
  // The nodes that are not informational, in order.
  QList<NodeEntry> connectable() const;

  friend bool operator==(const SubscriptionSource&, const SubscriptionSource&) = default;
};

struct SubscriptionSourceChanges {
  std::optional<QString> url{};
  std::optional<QList<NodeEntry>> nodes{};
  FieldChange<QString> outboundsJson{};
  FieldChange<SubscriptionUserInfo> userInfo{};
  FieldChange<Instant> userInfoFetchedAt{};
  FieldChange<SubscriptionProfile> profile{};
  FieldChange<SubscriptionStatusInfo> statusInfo{};
  FieldChange<QString> customName{};
  FieldChange<CustomNameSource> customNameSource{};
  FieldChange<Instant> lastRefreshedAt{};
  std::optional<bool> autoUpdate{};
  std::optional<int> frequencyHours{};
};

// The merged catalogue of all complete subscriptions; `outboundsJson` is none exactly when
// there is no entry, and its j-th catalogue entry belongs to the j-th entry.
struct MergedNodes {
  QList<NodeEntry> entries{};
  std::optional<QString> outboundsJson{};

  QStringList tags() const;
  bool containsTag(const QString& tag) const;
  QList<NodeEntry> connectable() const;
  // The tag a connection must use: `wanted` when it names a connectable entry, else the first
  // connectable entry; none without outbounds or connectable entries.
  std::optional<QString> connectionTarget(const std::optional<QString>& wanted) const;

  friend bool operator==(const MergedNodes&, const MergedNodes&) = default;
};

// What the subscription repository publishes after every change.
struct SubscriptionsSnapshot {
  QList<SubscriptionSource> sources{};
  MergedNodes merged{};
  std::optional<QString> selectedTag{};
  QSet<QString> refreshingIds{};
  QHash<QString, QString> errors{};  // subscription id -> user text of its last failed refresh
  // Why the sources and selection shown are not saved; none once the last save succeeded.
  std::optional<StorageFailure> unsaved{};

  std::optional<QString> connectionTarget() const;
  std::optional<SubscriptionSource> sourceOfTag(const QString& tag) const;
  std::optional<SubscriptionSource> sourceById(const QString& id) const;

  friend bool operator==(const SubscriptionsSnapshot&, const SubscriptionsSnapshot&) = default;
};

// One node outbound of an outbounds array: its position and unique display tag.
struct CatalogEntry {
  int index = 0;
  QString tag{};

  // "CatalogEntry(<index>, <tag>)"
  QString toString() const;

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

std::size_t qHash(const CatalogEntry& value, std::size_t seed = 0) noexcept;

}  // namespace movaro
