#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QUrl>

#include "core/contracts/http_transport.h"

namespace movaro {

class Scheduler;

// A URL in, a proxy directive out: "DIRECT" or "PROXY host:port" (entries after a ";" are
// ignored). Without a finder libcurl's default proxy selection applies.
using ProxyFinder = std::function<QString(const QUrl&)>;

struct IoHttpTransportOptions {
  std::optional<ProxyFinder> proxyFinder{};
  // Trust anchors in a PEM file used instead of the system's, for tests with their own CA;
  // unset in the program.
  std::optional<QString> caFile{};
  // Trust anchors in a PEM file added to the system's (or to caFile's): development builds trust
  // the sandbox's own CA this way; release builds leave it unset.
  std::optional<QString> extraCaFile{};
};

// HttpTransport on libcurl's multi interface, driven from the Qt event loop: sockets through
// QSocketNotifier, libcurl's timers and every deadline through the Scheduler, so that each
// outcome is decided on the loop. Each call has its own client; redirects are followed here, not
// by libcurl, to refuse a downgrade to plain HTTP, bound the hops and know every host contacted.
class IoHttpTransport final : public HttpTransport {
 public:
  using Options = IoHttpTransportOptions;

  explicit IoHttpTransport(Scheduler& scheduler, Options options = {});
  ~IoHttpTransport() override;

  QCoro::Task<HttpResult> send(HttpRequestSpec request, std::optional<CancelToken> cancel = std::nullopt) override;

  // A header value received one character per byte is re-read as UTF-8 when it has non-ASCII
  // bytes that form valid UTF-8; otherwise it stays as received.
  static QString decodeHeaderValue(const QString& value);

 private:
  Scheduler& scheduler_;
  Options options_;
};

}  // namespace movaro
