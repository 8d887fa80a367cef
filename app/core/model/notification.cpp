/*
 * Names notification permissions in both directions, prints and hashes local notices, and fills
 * notification templates. fill walks the {name} and {date} matches in a template. It copies the
 * text between them and puts in the given value, or keeps the placeholder text when that value is
 * absent.
 */
#include "core/model/notification.h"

#include <array>

#include <QRegularExpression>

#include "core/model/enum_names.h"
#include "core/model/hashing.h"

namespace movaro {

namespace {
// Listed in the declaration order of NotificationPermission.
constexpr std::array<const char*, 3> kPermissions = {"notDetermined", "denied", "granted"};
}

QString toName(NotificationPermission value) { return enum_names::nameOf(kPermissions, value); }
std::optional<NotificationPermission> notificationPermissionFromName(const QString& name) {
  return enum_names::valueOf<NotificationPermission>(kPermissions, name);
}

QString LocalNotice::toString() const {
  return QStringLiteral("LocalNotice(") + id + QStringLiteral(" @ ") +
         (fireAt ? fireAt->toIsoString() : QStringLiteral("now")) + u')';
}

std::size_t qHash(const LocalNotice& v, std::size_t seed) noexcept {
  return hashing::combine(seed, v.id, v.title, v.body, v.group, v.fireAt, v.expireAt);
}

QString NotificationTexts::fill(const QString& templateText, const std::optional<QString>& name,
                                const std::optional<QString>& date) {
  static const QRegularExpression placeholder(QStringLiteral(R"(\{(name|date)\})"));
  QString result;
  qsizetype last = 0;
  auto it = placeholder.globalMatch(templateText);
  while (it.hasNext()) {
    const auto match = it.next();
    // last marks the end of the previous match; the slice from there to this match's start is
    // copied unchanged.
    result += QStringView(templateText).mid(last, match.capturedStart() - last);
    const std::optional<QString>& value = match.captured(1) == u"name" ? name : date;
    // captured(0) is the whole "{name}" or "{date}", so a missing value leaves it in place:
    // "{name} ends {date}" with only date "soon" gives "{name} ends soon".
    result += value ? *value : match.captured(0);
    last = match.capturedEnd();
  }
  // Copies the tail after the last placeholder, or the whole template when it has none.
  result += QStringView(templateText).mid(last);
  return result;
}

std::size_t qHash(const NotificationTexts& v, std::size_t seed) noexcept {
  // Hashes all ten template fields, the same ones the defaulted equality compares.
  return hashing::combine(seed, v.expirySoonTitle, v.expirySoonBody, v.expirySoonBodyUnnamed, v.expiredTitle,
                          v.expiredBody, v.expiredBodyUnnamed, v.tunnelDownTitle, v.tunnelDownBody,
                          v.reconnectPausedTitle, v.reconnectPausedBody);
}

}  // namespace movaro
