/*
 * Implements the subscription model's behaviour. It applies partial updates to a source through
 * copyWith and works out the traffic left from user info. It splits node lists into informational
 * and connectable entries, and it runs lookups over a snapshot of sources and the merged node
 * list. Whether an entry is informational is worked out from its display name on each call.
 * connectionTarget keeps the wanted tag when it names a connectable entry, and otherwise falls
 * back to the first connectable one.
 */
#include "core/model/subscription.h"

#include <array>
#include <limits>

#include "core/model/enum_names.h"
#include "core/model/hashing.h"
#include "core/model/informational_name_rule.h"

namespace movaro {

namespace {

constexpr std::array<const char*, 2> kCustomNameSources = {"added", "edited"};
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// In both overloads an engaged change replaces the field and an absent change keeps it as it was.
template <typename T>
void apply(std::optional<T>& field, const FieldChange<T>& change) {
  if (change) field = *change;
}

template <typename T>
void apply(T& field, const std::optional<T>& change) {
  if (change) field = *change;
}

// Keeps the input order and drops each entry whose display name matches the informational rule.
QList<NodeEntry> connectableOf(const QList<NodeEntry>& nodes) {
  QList<NodeEntry> result;
  for (const NodeEntry& node : nodes) {
    if (!node.informational()) result.append(node);
  }
  return result;
}

QString optionalNumber(const std::optional<std::int64_t>& value) {
  return value ? QString::number(*value) : QStringLiteral("null");
}

}  // namespace

QString toName(CustomNameSource value) { return enum_names::nameOf(kCustomNameSources, value); }

std::optional<CustomNameSource> customNameSourceFromName(const QString& name) {
  return enum_names::valueOf<CustomNameSource>(kCustomNameSources, name);
}

bool NodeEntry::informational() const { return InformationalNameRule::matches(displayName); }

QString NodeEntry::toString() const { return QStringLiteral("NodeEntry(") + tag + u')'; }

std::size_t qHash(const NodeEntry& value, std::size_t seed) noexcept {
  return hashing::combine(seed, value.tag, value.displayName, value.rawLink);
}

std::optional<std::int64_t> SubscriptionUserInfo::remaining() const {
  std::optional<std::int64_t> used;
  // Usage is known only when upload or download is present; a missing one counts as 0, and an
  // overflowing sum clamps to the int64 maximum.
  if (upload || download) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(upload.value_or(0), download.value_or(0), &sum)) sum = kMax;
    used = sum;
  }
  // Without a total or any usage, there is no answer.
  if (!total || !used) return std::nullopt;
  std::int64_t left = 0;
  // On overflow the true difference lies beyond int64. With negative usage it is huge, so the
  // result is the maximum; otherwise it is far below zero, so the result is 0.
  if (__builtin_sub_overflow(*total, *used, &left)) return *used < 0 ? kMax : 0;
  // Usage above the total clamps to 0, so total 10 and used 15 give 0.
  return left < 0 ? 0 : left;
}

QString SubscriptionStatusInfo::toString() const {
  return QStringLiteral("SubscriptionStatusInfo(up: ") + optionalNumber(upload) + QStringLiteral(", down: ") +
         optionalNumber(download) + QStringLiteral(", total: ") + optionalNumber(total) +
         QStringLiteral(", remaining: ") + optionalNumber(remaining) + QStringLiteral(", expire: ") +
         (expire ? movaro::toString(*expire) : QStringLiteral("null")) + QStringLiteral(", remarks: ") +
         remarksTitle.value_or(QStringLiteral("null")) + u')';
}

SubscriptionSource SubscriptionSource::copyWith(const SubscriptionSourceChanges& changes) const {
  SubscriptionSource copy = *this;
  apply(copy.url, changes.url);
  apply(copy.nodes, changes.nodes);
  apply(copy.outboundsJson, changes.outboundsJson);
  apply(copy.userInfo, changes.userInfo);
  apply(copy.userInfoFetchedAt, changes.userInfoFetchedAt);
  apply(copy.profile, changes.profile);
  apply(copy.statusInfo, changes.statusInfo);
  apply(copy.customName, changes.customName);
  apply(copy.customNameSource, changes.customNameSource);
  apply(copy.lastRefreshedAt, changes.lastRefreshedAt);
  apply(copy.autoUpdate, changes.autoUpdate);
  apply(copy.frequencyHours, changes.frequencyHours);
  // When the name ends up cleared, its source is dropped too, even if the same changes set a
  // source.
  if (!copy.customName) copy.customNameSource.reset();
  return copy;
}

QList<NodeEntry> SubscriptionSource::connectable() const { return connectableOf(nodes); }

QStringList MergedNodes::tags() const {
  QStringList result;
  result.reserve(entries.size());
  for (const NodeEntry& entry : entries) result.append(entry.tag);
  return result;
}

bool MergedNodes::containsTag(const QString& tag) const {
  for (const NodeEntry& entry : entries) {
    if (entry.tag == tag) return true;
  }
  return false;
}

QList<NodeEntry> MergedNodes::connectable() const { return connectableOf(entries); }

std::optional<QString> MergedNodes::connectionTarget(const std::optional<QString>& wanted) const {
  // Needs the outbounds text and at least one entry, or there is no target.
  if (!outboundsJson || entries.isEmpty()) return std::nullopt;
  // The wanted tag is kept only when an entry with that tag is connectable; an informational or
  // unknown tag falls through to the first connectable entry.
  if (wanted) {
    for (const NodeEntry& entry : entries) {
      if (entry.tag != *wanted) continue;
      if (!entry.informational()) return wanted;
      // Only the first entry carrying the wanted tag is considered.
      break;
    }
  }
  for (const NodeEntry& entry : entries) {
    if (!entry.informational()) return entry.tag;
  }
  return std::nullopt;
}

std::optional<QString> SubscriptionsSnapshot::connectionTarget() const {
  return merged.connectionTarget(selectedTag);
}

std::optional<SubscriptionSource> SubscriptionsSnapshot::sourceOfTag(const QString& tag) const {
  // Searches the sources in order and returns a copy of the first one whose own nodes hold the
  // tag.
  for (const SubscriptionSource& source : sources) {
    for (const NodeEntry& node : source.nodes) {
      if (node.tag == tag) return source;
    }
  }
  return std::nullopt;
}

std::optional<SubscriptionSource> SubscriptionsSnapshot::sourceById(const QString& id) const {
  for (const SubscriptionSource& source : sources) {
    if (source.id == id) return source;
  }
  return std::nullopt;
}

QString CatalogEntry::toString() const {
  return QStringLiteral("CatalogEntry(") + QString::number(index) + QStringLiteral(", ") + tag + u')';
}

std::size_t qHash(const CatalogEntry& value, std::size_t seed) noexcept {
  return hashing::combine(seed, value.index, value.tag);
}

}  // namespace movaro
