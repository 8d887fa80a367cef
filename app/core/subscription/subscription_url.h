#pragma once

#include <QString>
#include <QUrl>
#include <optional>

namespace movaro {

// What a subscription address may be: what a user may add, what may be
// fetched, the address actually requested and the host shown.
class SubscriptionUrl {
 public:
  // The trimmed address, or none when it is not a usable http(s) address.
  static std::optional<QString> tryValidate(const QString& text);
  // As tryValidate; throws MovaroFailure(invalidSubscriptionUrl) instead of none.
  static QString validate(const QString& text);
  static bool isFetchable(const QString& text);
  // The address to request, with an internationalised host in its ASCII form.
  static std::optional<QUrl> requestUri(const QString& text);
  static std::optional<QString> displayHost(const QString& text);
};

}  // namespace movaro
