/*
 * Downloads a subscription and turns the reply into a FetchedSubscription or a
 * SubscriptionFetchException. fetch and probe both go through download, which checks the address
 * and cancellation, sends one GET through the transport, maps transport failures in
 * failFromTransport and judges the reply in interpret. probe uses shorter timeouts and a 64 KiB
 * cap, and it accepts a cut body. When its first try with the primary user agent fails in a way
 * the fetch ladder lists, it tries once more with the legacy agent and keeps the first reply's
 * header information.
 */
#include "core/subscription/default_subscription_fetcher.h"

#include <algorithm>

#include "core/async/scheduler.h"
#include "core/contracts/http_transport.h"
#include "core/diag/diagnostic_log.h"
#include "core/model/apple_text.h"
#include "core/subscription/fetch_ladder.h"
#include "core/subscription/status_line_parser.h"
#include "core/subscription/subscription_fetch_exception.h"
#include "core/subscription/subscription_profile_parser.h"
#include "core/subscription/subscription_url.h"
#include "core/subscription/subscription_user_info_parser.h"
#include "core/subscription/text_codecs.h"
#include "core/subscription/url_components.h"

namespace movaro {

namespace {

const QString& logTag() {
  static const QString tag = QStringLiteral("subscription");
  return tag;
}

// The address to request; a subscription is only ever downloaded over HTTPS.
QUrl requestAddress(const QString& url) {
  // A text that does not parse, or has no scheme, or has any scheme besides http or https, is a
  // bad URL. Plain http gets its own error so the user learns why it was refused.
  const auto components = UrlComponents::parse(url);
  const QString scheme = components && components->scheme ? components->scheme->toLower() : QString();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) throw SubscriptionFetchErrors::badUrl();
  if (scheme == QLatin1String("http")) throw SubscriptionFetchErrors::insecureHttp();
  // The scheme test runs on the raw components. The address that is actually requested comes from
  // SubscriptionUrl, which can still reject it.
  const auto address = SubscriptionUrl::requestUri(url);
  if (!address) throw SubscriptionFetchErrors::badUrl();
  return *address;
}

HttpRequestSpec downloadSpec(const QUrl& address, const QString& userAgent, bool probing) {
  HttpRequestSpec spec;
  spec.method = HttpMethod::get;
  spec.uri = address;
  spec.headers = {
      {QStringLiteral("User-Agent"), userAgent},
      {QStringLiteral("Accept"), QStringLiteral("*/*")},
      {QStringLiteral("Accept-Language"), QStringLiteral("zh-CN,zh;q=0.9")},
      {QStringLiteral("Accept-Encoding"), QStringLiteral("gzip")},
  };
  // A probe is bounded in total time and asks for at most kProbeMaxBytes. A full fetch sets only
  // connect and response timeouts here, and its cap is kMaxBytes (8 MiB).
  if (probing) {
    spec.connectTimeout = std::chrono::seconds(8);
    spec.responseTimeout = std::chrono::seconds(8);
    spec.totalTimeout = std::chrono::seconds(15);
    spec.maxBytes = DefaultSubscriptionFetcher::kProbeMaxBytes;
  } else {
    spec.connectTimeout = std::chrono::seconds(20);
    spec.responseTimeout = std::chrono::seconds(20);
    spec.maxBytes = DefaultSubscriptionFetcher::kMaxBytes;
  }
  return spec;
}

// The size to report for a body past the cap: a declared length counts when the body was not
// compressed, and the report always says more than the cap.
std::int64_t oversizedBytes(const HttpResult& result) {
  std::int64_t bytes = result.body.size();
  const auto encoding = result.header(QStringLiteral("content-encoding"));
  // A declared length counts only when there is no content encoding or the encoding is identity,
  // because with gzip the Content-Length is the compressed size.
  if (!encoding || encoding->toLower() == QLatin1String("identity")) {
    if (const auto length = result.header(QStringLiteral("content-length"))) {
      bool ok = false;
      const qlonglong declared = length->toLongLong(&ok);
      if (ok) bytes = std::max<std::int64_t>(bytes, declared);
    }
  }
  // Example: a gzip body cut at 8388608 bytes reports 8388609. An uncompressed reply declaring
  // 20000000 reports 20000000.
  return bytes <= DefaultSubscriptionFetcher::kMaxBytes ? DefaultSubscriptionFetcher::kMaxBytes + 1 : bytes;
}

[[noreturn]] void throwCancelled() { throw SubscriptionFetchErrors::cancelled(); }

// Used after a legacy retry. The second body is kept, but traffic and profile information that the
// first reply's error carried take its place.
FetchedSubscription withFirstHeaders(FetchedSubscription second, const SubscriptionFetchException& first) {
  if (first.userInfo()) second.userInfo = first.userInfo();
  if (first.profile()) second.profile = first.profile();
  return second;
}

}  // namespace

DefaultSubscriptionFetcher::DefaultSubscriptionFetcher(HttpTransport& transport, QString userAgent,
                                                       QString legacyUserAgent, DiagnosticLog& log,
                                                       Scheduler& scheduler)
    : transport_(transport),
      userAgent_(std::move(userAgent)),
      legacyUserAgent_(std::move(legacyUserAgent)),
      log_(log),
      scheduler_(scheduler) {}

QCoro::Task<FetchedSubscription> DefaultSubscriptionFetcher::fetch(QString url, CancelToken cancel,
                                                                   FetchIdentity identity) {
  // fetch never accepts a cut body. The identity only picks which user agent is sent.
  return download(std::move(url), identity == FetchIdentity::primary ? userAgent_ : legacyUserAgent_,
                  std::move(cancel), false);
}

QCoro::Task<FetchedSubscription> DefaultSubscriptionFetcher::probe(QString url, std::optional<CancelToken> cancel) {
  std::optional<FetchedSubscription> fetched;
  std::optional<SubscriptionFetchException> first;
  try {
    // Only SubscriptionFetchException is caught here. Anything else leaves probe at once.
    auto primary = download(url, userAgent_, cancel, true);
    fetched = co_await std::move(primary);
  } catch (const SubscriptionFetchException& e) {
    first = e;
  }
  if (fetched) co_return FetchedSubscription(*fetched);
  // There is no retry when both agents are the same or the first failure is not one the ladder
  // lists. In that case a copy of the first failure is thrown.
  if (legacyUserAgent_ == userAgent_ || !SubscriptionFetchLadder::shouldRetryWithLegacy(first->code())) {
    throw SubscriptionFetchException(*first);
  }
  // Cancellation is checked again between the two tries, so no second request starts after a
  // cancel.
  if (cancel && cancel->isCancelled()) throwCancelled();
  std::optional<FetchedSubscription> second;
  try {
    auto legacy = download(url, legacyUserAgent_, cancel, true);
    second = co_await std::move(legacy);
  } catch (const MovaroFailure& e) {
    // Any failure of the second try other than cancellation is reported as the first try's error.
    if (e.code() == FailureCode::cancelled) throw;
    throw SubscriptionFetchException(*first);
  }
  co_return withFirstHeaders(std::move(*second), *first);
}

QCoro::Task<FetchedSubscription> DefaultSubscriptionFetcher::download(QString url, QString userAgent,
                                                                      std::optional<CancelToken> cancel,
                                                                      bool probing) {
  // Address errors come before the cancellation test, so a bad URL is reported even when the fetch
  // is already cancelled.
  const QUrl address = requestAddress(url);
  if (cancel && cancel->isCancelled()) throwCancelled();
  const HttpRequestSpec spec = downloadSpec(address, userAgent, probing);
  std::optional<HttpResult> result;
  std::optional<HttpTransportException> failure;
  try {
    auto sending = transport_.send(spec, cancel);
    result = co_await std::move(sending);
  } catch (const HttpTransportException& e) {
    failure = e;
  }
  // failFromTransport never returns, so result is filled whenever the line below runs.
  if (failure) failFromTransport(*failure, probing);
  // A reply that arrives after cancellation is discarded.
  if (cancel && cancel->isCancelled()) throwCancelled();
  co_return interpret(*result, probing);
}

void DefaultSubscriptionFetcher::failFromTransport(const HttpTransportException& failure, bool probing) const {
  // Cancellation is not logged. A probe's failures are logged at info level without detail, and a
  // full fetch's failures are logged as warnings with the transport's detail.
  if (failure.kind() != HttpFailureKind::cancelled) {
    if (probing) {
      log_.info(logTag(), QStringLiteral("连接检查·订阅诊断拉取：网络层失败（") + toName(failure.kind()) +
                              QStringLiteral("）"));
    } else {
      QString line = QStringLiteral("订阅拉取：网络层失败（") + toName(failure.kind()) + QStringLiteral("）");
      if (failure.detail() && !failure.detail()->isEmpty()) line += QStringLiteral("：") + *failure.detail();
      log_.warn(logTag(), line);
    }
  }
  switch (failure.kind()) {
    case HttpFailureKind::offline:
      throw SubscriptionFetchErrors::offline();
    case HttpFailureKind::timedOut:
      throw SubscriptionFetchErrors::timedOut();
    case HttpFailureKind::cannotFindHost:
      throw SubscriptionFetchErrors::cannotFindHost();
    case HttpFailureKind::insecureRedirect:
      throw SubscriptionFetchErrors::insecureHttp();
    case HttpFailureKind::cancelled:
      throwCancelled();
    // Only other falls through, to a transport error whose text userReason picks.
    case HttpFailureKind::other:
      break;
  }
  throw SubscriptionFetchErrors::transport(userReason(failure.message()));
}

FetchedSubscription DefaultSubscriptionFetcher::interpret(const HttpResult& result, bool acceptCut) const {
  const QString status = QString::number(result.status);
  // Before the status test: an HTML error page of any status but 404 is a web page in the way.
  if (result.status != 404 && bodyLooksLikeHtml(result.body)) {
    log_.warn(logTag(), QStringLiteral("订阅拉取：返回的是网页（HTTP ") + status + QStringLiteral("）"));
    throw SubscriptionFetchErrors::blockedByFirewall();
  }
  // Only 2xx statuses pass. A 404 HTML page ends here as an httpStatus error.
  if (result.status < 200 || result.status > 299) {
    log_.warn(logTag(), QStringLiteral("订阅拉取：HTTP ") + status);
    throw SubscriptionFetchErrors::httpStatus(result.status);
  }
  std::optional<SubscriptionUserInfo> userInfo;
  if (const auto value = result.header(QStringLiteral("subscription-userinfo"))) {
    userInfo = SubscriptionUserInfoParser::parse(*value);
  }
  // Headers are parsed before the size and empty checks so that those errors can carry the profile
  // and userInfo.
  const auto profile = SubscriptionProfileParser::parseHeaderMap(result.headers);
  // A full fetch rejects a truncated or over-cap body, while a probe keeps what arrived.
  if (!acceptCut && (result.truncated || result.body.size() > kMaxBytes)) {
    throw SubscriptionFetchErrors::tooLarge(oversizedBytes(result), profile, userInfo);
  }
  // A probe decodes at most kProbeMaxBytes + 1 bytes (65537), however much the transport
  // delivered.
  const QByteArrayView bytes = acceptCut ? QByteArrayView(result.body).first(std::min<qsizetype>(
                                                result.body.size(), kProbeMaxBytes + 1))
                                         : QByteArrayView(result.body);
  // Trimming comes before the empty test, so a body of only white space counts as empty.
  const QString body = AppleText::trimWhitespacesAndNewlines(TextCodecs::utf8OrLatin1(bytes));
  if (body.isEmpty()) throw SubscriptionFetchErrors::empty(profile, userInfo);
  // STATUS lines in the body are read against the scheduler's clock.
  const auto statusInfo = StatusLineParser::fromBody(body, scheduler_.now());

  // The log gets only the byte count and yes/no flags, never the body.
  log_.info(logTag(), QStringLiteral("订阅拉取成功：") + QString::number(result.body.size()) +
                          QStringLiteral(" 字节，流量信息") + (userInfo ? QStringLiteral("有") : QStringLiteral("无")) +
                          QStringLiteral("，服务商名称") +
                          (profile && profile->title ? QStringLiteral("有") : QStringLiteral("无")) +
                          (statusInfo ? QStringLiteral("，正文带 STATUS 行") : QString()));
  return FetchedSubscription{body, userInfo, profile, statusInfo};
}

QString DefaultSubscriptionFetcher::userReason(const QString& message) {
  const QString text = AppleText::trimWhitespacesAndNewlines(message);
  // Any code point from U+4E00 to U+9FFF counts as Chinese and keeps the transport's text.
  // Otherwise a fixed Chinese sentence replaces it.
  for (const char32_t c : text.toUcs4()) {
    if (c >= 0x4E00 && c <= 0x9FFF) return text;
  }
  return QStringLiteral("网络连接出错，请稍后再试");
}

bool DefaultSubscriptionFetcher::bodyLooksLikeHtml(QByteArrayView body) {
  // Only the first 512 bytes are looked at, so 512 blank bytes followed by "<" give false.
  // Example: EF BB BF, then "\r\n  <html", gives true. A body starting with "{" gives false, and
  // so does an empty body.
  const QByteArrayView look = body.first(std::min<qsizetype>(body.size(), 512));
  qsizetype i = 0;
  if (look.size() > 2 && look.startsWith("\xEF\xBB\xBF")) i = 3;
  while (i < look.size() && ((look[i] >= 9 && look[i] <= 13) || look[i] == ' ')) ++i;
  return i < look.size() && look[i] == '<';
}

}  // namespace movaro
