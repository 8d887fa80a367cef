#pragma once

#include <optional>

#include <QByteArrayView>
#include <QString>
#include <QUrl>

#include "core/subscription/subscription_fetcher.h"

namespace movaro {

class DiagnosticLog;
class HttpTransport;
class HttpTransportException;
class Scheduler;
struct HttpResult;

// Downloads subscriptions over HTTPS only and judges the reply: a web page instead of content,
// an HTTP error status, an oversized or empty body. No URL reaches the log.
class DefaultSubscriptionFetcher final : public SubscriptionFetcher {
 public:
  static constexpr std::int64_t kMaxBytes = 8388608;
  static constexpr std::int64_t kProbeMaxBytes = 65536;

  DefaultSubscriptionFetcher(HttpTransport& transport, QString userAgent, QString legacyUserAgent,
                             DiagnosticLog& log, Scheduler& scheduler);

  QCoro::Task<FetchedSubscription> fetch(QString url, CancelToken cancel,
                                         FetchIdentity identity = FetchIdentity::primary) override;
  QCoro::Task<FetchedSubscription> probe(QString url, std::optional<CancelToken> cancel = std::nullopt) override;

  // The reason shown after "无法连接订阅服务器：": the transport's sentence when it is Chinese.
  static QString userReason(const QString& message);
  // The first non-blank byte (after a UTF-8 byte-order mark) of the first 512 is "<".
  static bool bodyLooksLikeHtml(QByteArrayView body);

 private:
  // One request: the full download, or the probe's smaller one that accepts a cut body.
  QCoro::Task<FetchedSubscription> download(QString url, QString userAgent, std::optional<CancelToken> cancel,
                                            bool probing);
  FetchedSubscription interpret(const HttpResult& result, bool acceptCut) const;
  [[noreturn]] void failFromTransport(const HttpTransportException& failure, bool probing) const;

  HttpTransport& transport_;
  QString userAgent_;
  QString legacyUserAgent_;
  DiagnosticLog& log_;
  Scheduler& scheduler_;
};

}  // namespace movaro
