/*
 * Gives development builds under a simulated Mac a proxy finder. On every request the finder
 * rereads the engine's inbound record and answers with a proxy or DIRECT directive.
 */
#include "platform/sandbox_tunnel.h"

#include <signal.h>

#include <cerrno>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace movaro {

namespace {

[[maybe_unused]] QString directiveOf(const QString& record) {
  QFile file(record);
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("DIRECT");
  // At most 4096 bytes are read. Unparsable or non-object JSON gives an empty object, so the proxy
  // is empty and the answer is DIRECT.
  const QJsonObject entry = QJsonDocument::fromJson(file.read(4096)).object();
  const QString proxy = entry.value(QLatin1String("proxy")).toString();
  const qint64 pid = entry.value(QLatin1String("pid")).toInteger();
  // A record left by an engine that was killed leads nowhere.
  const bool alive = pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
  if (proxy.isEmpty() || !alive) return QStringLiteral("DIRECT");
  return QStringLiteral("PROXY ") + proxy;
}

}  // namespace

std::optional<std::function<QString(const QUrl&)>> sandboxTunnelProxyFinder() {
#if defined(MOVARO_RELEASE_PATHS)
  return std::nullopt;
#else
  const QString root = qEnvironmentVariable("MACSIM_ROOT");
  if (root.isEmpty()) return std::nullopt;
  const QString record = root + QStringLiteral("/tun-inbound.json");
  return [record](const QUrl&) { return directiveOf(record); };
#endif
}

}  // namespace movaro
