#pragma once

#include "core/http/io_http_transport.h"
#include "core/update/download_transport.h"

namespace movaro {

class Scheduler;

// DownloadTransport on libcurl, driven from the Qt event loop like IoHttpTransport: a client per
// request, no redirects followed, no decompression, certificate checks always on. Connecting
// and the wait for the response head are each bounded by 20 s on the Scheduler; the body's
// idle limit is the caller's.
class IoDownloadTransport final : public DownloadTransport {
 public:
  using Options = IoHttpTransportOptions;
  static constexpr std::chrono::seconds kConnectLimit{20};
  static constexpr std::chrono::seconds kHeadLimit{20};

  explicit IoDownloadTransport(Scheduler& scheduler, Options options = {});

  QCoro::Task<std::shared_ptr<DownloadResponse>> get(QUrl url, QHash<QString, QString> headers,
                                                    std::optional<qint64> offset) override;

 private:
  Scheduler& scheduler_;
  Options options_;
};

}  // namespace movaro
