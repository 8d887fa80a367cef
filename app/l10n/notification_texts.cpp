/*
 * Builds the notification texts in the catalogue's language. The bodies are turned into templates
 * that keep their "{name}" and "{date}" marks.
 */
#include "l10n/notification_texts.h"

#include "l10n/generated/app_localizations.h"

namespace movaro::l10n {

NotificationTexts notificationTextsFor(const AppLocalizations& l10n) {
  // The marks themselves are passed as the arguments, so each body gets them back where the values
  // go. They are then replaced later, when the notification is filled.
  const QString name = QStringLiteral("{name}");
  const QString date = QStringLiteral("{date}");
  NotificationTexts texts;
  texts.expirySoonTitle = l10n.notifyExpirySoonTitle();
  texts.expirySoonBody = l10n.notifyExpirySoonBody(name, date);
  texts.expirySoonBodyUnnamed = l10n.notifyExpirySoonBodyUnnamed(date);
  texts.expiredTitle = l10n.notifyExpiredTitle();
  texts.expiredBody = l10n.notifyExpiredBody(name);
  texts.expiredBodyUnnamed = l10n.notifyExpiredBodyUnnamed();
  texts.tunnelDownTitle = l10n.notifyTunnelDownTitle();
  texts.tunnelDownBody = l10n.notifyTunnelDownBody();
  texts.reconnectPausedTitle = l10n.notifyReconnectPausedTitle();
  texts.reconnectPausedBody = l10n.notifyReconnectPausedBody();
  return texts;
}

}  // namespace movaro::l10n
