/*
 * Derives a subscription's plan figures in GiB and its expiry from three optional sources of
 * information, and maps connection phases and plan state to what the screens show. Each figure
 * takes the first source that has it, in a fixed order.
 */
#include "core/engine/presentation_rules.h"

#include <limits>
#include <variant>

#include "core/runtime/local_calendar.h"

namespace movaro {

namespace {

std::optional<std::int64_t> usedBytes(const SubscriptionUserInfo& info) {
  // Absent when neither side is known; a missing side counts as zero, and an overflowing sum is
  // clamped, e.g. 2^62 + 2^62 gives INT64_MAX.
  if (!info.upload && !info.download) return std::nullopt;
  const std::int64_t up = info.upload.value_or(0);
  const std::int64_t down = info.download.value_or(0);
  std::int64_t sum = 0;
  if (__builtin_add_overflow(up, down, &sum)) return std::numeric_limits<std::int64_t>::max();
  return sum;
}

}  // namespace

TrafficGigabytes EngineRules::gigabytes(const std::optional<SubscriptionUserInfo>& info) {
  if (!info) return {};
  TrafficGigabytes result;
  // A total below one byte is left unset; e.g. 10,737,418,240 bytes gives 10.0.
  if (info->total && *info->total >= 1) result.totalGb = static_cast<double>(*info->total) / kBytesPerGb;
  const auto used = usedBytes(*info);
  // Zero use is shown only next to a total, so used 0 with no total yields nothing.
  if (used && (*used > 0 || result.totalGb)) result.usedGb = static_cast<double>(*used) / kBytesPerGb;
  return result;
}

SubscriptionMetadata EngineRules::metadata(const std::optional<NodeTextInfo>& textInfo,
                                           const std::optional<SubscriptionStatusInfo>& statusInfo,
                                           const std::optional<SubscriptionUserInfo>& userInfo,
                                           const LocalCalendar& calendar) {
  SubscriptionMetadata result;
  TrafficGigabytes traffic = gigabytes(userInfo);
  // Status-line traffic is used only when the user information gave neither figure.
  if (!traffic.totalGb && !traffic.usedGb && statusInfo) {
    traffic = gigabytes(SubscriptionUserInfo{
        .upload = statusInfo->upload, .download = statusInfo->download, .total = statusInfo->total});
  }
  result.totalGb = traffic.totalGb;
  result.usedGb = traffic.usedGb;

  // Remaining is derived only when total or used is missing, and the status line is preferred over
  // node names.
  if (!traffic.totalGb || !traffic.usedGb) {
    std::optional<std::int64_t> remaining;
    if (statusInfo && statusInfo->remaining) {
      remaining = statusInfo->remaining;
    } else if (textInfo) {
      remaining = textInfo->remainingBytes;
    }
    if (remaining) result.remainingGb = static_cast<double>(*remaining) / kBytesPerGb;
  }

  // Expiry order: the user information's date, then its never flag, then node names, then the
  // status line.
  if (userInfo && userInfo->expire) {
    result.expiresAt = userInfo->expire;
  } else if (userInfo && userInfo->expireNever) {
    result.expiresNever = true;
  } else {
    std::optional<NodeTextExpire> expire;
    if (textInfo && textInfo->expire) {
      expire = textInfo->expire;
    } else if (statusInfo) {
      expire = statusInfo->expire;
    }
    if (expire) {
      if (const auto* date = std::get_if<NodeTextExpireDate>(&*expire)) {
        result.expiresAt = calendar.at(date->year, date->month, date->day, 12);
      } else {
        // Any form of expiry other than a date means the plan never expires.
        result.expiresNever = true;
      }
    }
  }
  return result;
}

DisplayPhase DefaultPresentationRules::displayPhase(ConnectionLayerPhase phase,
                                                    const std::optional<QString>& failureText) const {
  switch (phase) {
    case ConnectionLayerPhase::connecting:
      return DisplayPhase::connecting;
    case ConnectionLayerPhase::on:
      return DisplayPhase::connected;
    case ConnectionLayerPhase::disconnecting:
      // Disconnecting already shows as disconnected; off shows as failed only when there is
      // failure text.
      return DisplayPhase::disconnected;
    case ConnectionLayerPhase::off:
      break;
  }
  return failureText ? DisplayPhase::failed : DisplayPhase::disconnected;
}

std::optional<QString> DefaultPresentationRules::planFailureMessage(const std::optional<SubscriptionUserInfo>& info,
                                                                    bool fresh, Instant now) const {
  if (!fresh || !info) return std::nullopt;
  // Expiry is checked first, so an expired plan with no traffic left gets this sentence.
  if (info->expire && *info->expire <= now) return QStringLiteral("套餐已到期，线路可能都连不上了。");
  // Matches only exactly zero remaining bytes; an unknown remaining amount gives no message.
  if (info->remaining() == std::int64_t{0}) return QStringLiteral("套餐流量已用尽，线路可能都连不上了。");
  return std::nullopt;
}

}  // namespace movaro
