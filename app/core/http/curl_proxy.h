#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

#include "core/http/io_http_transport.h"

namespace movaro {

// What a proxy finder decided for one URL, in libcurl's terms.
struct CurlProxyChoice {
  QByteArray proxy;  // for CURLOPT_PROXY: empty for a direct connection
  QString host;      // the proxy's host, empty for a direct connection
};

// Reads the finder's first entry ("DIRECT" or "PROXY host:port"); none when it is neither.
std::optional<CurlProxyChoice> curlProxyFor(const ProxyFinder& finder, const QUrl& url);

}  // namespace movaro
