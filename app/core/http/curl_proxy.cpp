#include "core/http/curl_proxy.h"

namespace movaro {

std::optional<CurlProxyChoice> curlProxyFor(const ProxyFinder& finder, const QUrl& url) {
  const QString entry = finder(url).section(u';', 0, 0).trimmed();
  if (entry.compare(QLatin1String("DIRECT"), Qt::CaseInsensitive) == 0) return CurlProxyChoice{};
  if (entry.startsWith(QLatin1String("PROXY "), Qt::CaseInsensitive)) {
    const QUrl proxy(QStringLiteral("http://") + entry.mid(6).trimmed());
    if (proxy.isValid() && !proxy.host().isEmpty()) return CurlProxyChoice{proxy.toEncoded(), proxy.host()};
  }
  return std::nullopt;
}

}  // namespace movaro
