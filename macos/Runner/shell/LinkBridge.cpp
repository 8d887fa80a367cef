/*
 * Lets through only opened URLs of the own "movaro" scheme. Each one goes to `send`, or is held in
 * a one-slot pending link until App takes its launch link. It also picks URL arguments out of a
 * command line.
 */
#include "LinkBridge.h"

#include <QUrl>

#include "channels/method_channel.h"

namespace movaro::runner {

LinkBridge::LinkBridge(std::function<void()> showMainWindow) : showMainWindow_(std::move(showMainWindow)) {}

void LinkBridge::receive(const QStringList& urls) {
  for (const QString& text : urls) {
    // Links of other schemes are dropped without raising the window.
    if (!isOwnLink(text)) continue;
    if (showMainWindow_) showMainWindow_();
    // Before takeLaunchUrl, or while `send` is unset, each link overwrites pending_, so of several
    // early links only the last is kept.
    if (appReady_ && send) send(text);
    else pending_ = text;
  }
}

std::optional<QString> LinkBridge::takeLaunchUrl() {
  appReady_ = true;
  // Empties the slot while returning it, so the launch link is handed out at most once.
  return std::exchange(pending_, std::nullopt);
}

std::function<void(const QString&)> LinkBridge::openUrlOn(const channels::MethodChannel& tray) {
  return [tray](const QString& link) { tray.invoke("openUrl", link.toStdString()); };
}

bool isUrlText(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  return url.isValid() && !url.scheme().isEmpty();
}

bool isOwnLink(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  return url.isValid() && url.scheme().toLower() == u"movaro";
}

QStringList openedUrlArguments(const QStringList& arguments) {
  QStringList urls;
  // Starts at 1 to skip the program name; an argument beginning with '-' counts as an option even
  // if it would parse as a URL.
  for (qsizetype i = 1; i < arguments.size(); ++i)
    if (!arguments[i].startsWith(u'-') && isUrlText(arguments[i])) urls.append(arguments[i]);
  return urls;
}

}  // namespace movaro::runner
