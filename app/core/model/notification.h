#pragma once

#include <cstddef>
#include <optional>

#include <QString>

#include "core/async/instant.h"

namespace movaro {

enum class NotificationPermission { notDetermined, denied, granted };

QString toName(NotificationPermission value);
std::optional<NotificationPermission> notificationPermissionFromName(const QString& name);

// One local notification; a new notice with an existing id replaces the old one.
struct LocalNotice {
  QString id{};
  QString title{};
  QString body{};
  QString group{};                   // "subscription.expiry" or "tunnel.alert"
  std::optional<Instant> fireAt{};   // none: now
  std::optional<Instant> expireAt{}; // end of the plan it reminds of

  // "LocalNotice(<id> @ <fireAt in ISO-8601, or now>)"
  QString toString() const;

  friend bool operator==(const LocalNotice&, const LocalNotice&) = default;
};

std::size_t qHash(const LocalNotice& value, std::size_t seed = 0) noexcept;

// The localized notification templates; never sent on a channel.
struct NotificationTexts {
  QString expirySoonTitle{};
  QString expirySoonBody{};         // {name}, {date}
  QString expirySoonBodyUnnamed{};  // {date}
  QString expiredTitle{};
  QString expiredBody{};            // {name}
  QString expiredBodyUnnamed{};
  QString tunnelDownTitle{};
  QString tunnelDownBody{};
  QString reconnectPausedTitle{};
  QString reconnectPausedBody{};

  // Replaces "{name}" and "{date}"; a placeholder without a value stays as it is.
  static QString fill(const QString& templateText, const std::optional<QString>& name = std::nullopt,
                      const std::optional<QString>& date = std::nullopt);

  friend bool operator==(const NotificationTexts&, const NotificationTexts&) = default;
};

std::size_t qHash(const NotificationTexts& value, std::size_t seed = 0) noexcept;

}  // namespace movaro
