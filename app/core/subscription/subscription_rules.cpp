/*
 * Implements the shared per-subscription rules: a display name chosen by fixed precedence, whether
 * the fetched user info is still fresh, and whether an auto-update is due. The source-taking
 * methods unpack a SubscriptionSource and pass its fields to the field-level checks.
 */
#include "core/subscription/subscription_rules.h"

#include <chrono>

#include "core/subscription/subscription_url.h"

namespace movaro {

namespace {
// An empty text counts as missing, so an empty title falls through to the next choice.
bool nonEmpty(const std::optional<QString>& text) { return text && !text->isEmpty(); }
}  // namespace

QString SubscriptionSourceRules::displayName(const SubscriptionSource& source) {
  return resolvedName(source.customName, source.customNameSource,
                      source.profile ? source.profile->title : std::nullopt,
                      source.statusInfo ? source.statusInfo->remarksTitle : std::nullopt, source.url);
}

QString SubscriptionSourceRules::resolvedName(const std::optional<QString>& customName,
                                              const std::optional<CustomNameSource>& customNameSource,
                                              const std::optional<QString>& title,
                                              const std::optional<QString>& remarksTitle, const QString& url) {
  if (nonEmpty(customName) && customNameSource == CustomNameSource::edited) return *customName;
  if (nonEmpty(title)) return *title;
  if (nonEmpty(remarksTitle)) return *remarksTitle;
  if (nonEmpty(customName)) return *customName;
  // The raw address is the last resort, used when no host can be taken from it.
  if (auto host = SubscriptionUrl::displayHost(url)) return *host;
  return url;
}

bool SubscriptionSourceRules::sourceUserInfoIsFresh(const SubscriptionSource& source, Instant now) {
  return userInfoIsFresh(source.userInfoFetchedAt, source.userInfo.has_value(), now);
}

bool SubscriptionSourceRules::userInfoIsFresh(const std::optional<Instant>& fetchedAt, bool hasUserInfo, Instant now) {
  if (!hasUserInfo || !fetchedAt) return false;
  const auto age = now - *fetchedAt;
  return age >= std::chrono::microseconds(0) && age <= std::chrono::hours(24);
}

bool SubscriptionSourceRules::isDueForAutoUpdate(const SubscriptionSource& source, Instant now) {
  if (!source.autoUpdate) return false;
  // A source that was never refreshed is due at once.
  if (!source.lastRefreshedAt) return true;
  // A last refresh stamped after now counts as due instead of waiting out the gap.
  if (now < *source.lastRefreshedAt) return true;
  // The boundary is included: with frequencyHours 12, a refresh exactly 12 hours ago is due.
  return now - *source.lastRefreshedAt >= std::chrono::hours(source.frequencyHours);
}

}  // namespace movaro
