/*
 * Carries out one HTTP GET or HEAD for IoHttpTransport::send over libcurl. send creates an
 * Exchange, whose run arms cancellation and the total timer, opens a CurlMultiDriver of its own
 * and starts the first hop. Each hop is a fresh easy handle: its header and body callbacks build
 * the response, and when it ends, the driver's finished hook either starts the next hop for a
 * redirect or decides the outcome. fail and succeed record only the first outcome. settle, run
 * from afterStep, a timer or cancellation, tears the client down and resumes the awaiting
 * coroutine, and every error first passes through TransportErrorMapper with the contacted and
 * proxy hosts.
 */
#include "core/http/io_http_transport.h"

#include <coroutine>
#include <memory>
#include <utility>

#include <curl/curl.h>

#include <QFile>
#include <QStringDecoder>

#include "core/async/registration.h"
#include "core/async/scheduler.h"
#include "core/http/curl_failure.h"
#include "core/http/curl_multi_driver.h"
#include "core/http/curl_request.h"
#include "core/http/curl_trust.h"
#include "core/http/transport_error.h"
#include "core/http/transport_error_mapper.h"

namespace movaro {

namespace {

constexpr int kMaxRedirects = 10;

using Micros = std::chrono::microseconds;

bool isRedirectStatus(int status) {
  // Only these statuses, with exactly one Location header, start a new hop; a 300 or 304, for
  // example, is returned as the result.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Integer division drops the sub-millisecond rest: 1500 microseconds prints as "1 ms".
QString millisText(Micros duration) { return QString::number(duration.count() / 1000) + QStringLiteral(" ms"); }

// Built when the timer is armed, so the message names the phase and its limit, e.g. "Opening the
// connection took longer than 5000 ms".
std::exception_ptr timeoutError(const QString& what, Micros limit) {
  return std::make_exception_ptr(
      TransportError(TransportError::Kind::timeout, QStringLiteral("TimeoutException"),
                     what + QStringLiteral(" took longer than ") + millisText(limit)));
}

// One call of send: a libcurl multi handle of its own, one easy handle per hop.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(Scheduler& scheduler, const IoHttpTransport::Options& options, HttpRequestSpec spec,
           std::optional<CancelToken> cancel)
      : scheduler_(scheduler), options_(options), spec_(std::move(spec)), cancel_(std::move(cancel)) {}

  ~Exchange() { cleanUp(); }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void run() {
    // keep holds the exchange for the whole of run, because a failure inside run may call settle.
    // The callbacks hold only weak pointers, so they do not keep an abandoned exchange alive.
    auto keep = shared_from_this();
    std::weak_ptr<Exchange> weak = keep;
    if (cancel_) {
      cancelRegistration_ = cancel_->onCancelled([weak] {
        if (auto self = weak.lock()) self->failAndSettle(std::make_exception_ptr(HttpTransportException::cancelled()));
      });
    }
    if (spec_.totalTimeout) {
      overallTimer_ = scheduler_.singleShot(*spec_.totalTimeout, [weak] {
        if (auto self = weak.lock()) {
          self->failAndSettle(std::make_exception_ptr(
              HttpTransportException(HttpFailureKind::timedOut, QStringLiteral("请求超时"))));
        }
      });
    }
    current_ = spec_.uri;
    addContactedHost(current_);
    // Each step runs only if nothing has decided the outcome yet. The closing settle covers a
    // decision made synchronously, before any caller awaits.
    if (!decided_) openMulti();
    if (!decided_) startHop();
    settle();
  }

  struct Awaiter {
    std::shared_ptr<Exchange> exchange;
    // Settled already means run decided at once, so the result is taken without suspending.
    bool await_ready() const noexcept { return exchange->settled_; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { exchange->waiter_ = handle; }
    HttpResult await_resume() const {
      exchange->waiter_ = nullptr;
      // Exactly one of error_ and result_ is set once the outcome is decided, because fail and
      // succeed both return early after the first decision.
      if (exchange->error_) std::rethrow_exception(exchange->error_);
      return std::move(*exchange->result_);
    }
  };

 private:
  // ---- outcome ----

  void fail(std::exception_ptr error) {
    // The first outcome wins: a timeout after success, or a second error, is dropped.
    if (decided_) return;
    decided_ = true;
    error_ = std::make_exception_ptr(TransportErrorMapper::map(error, maskedHosts()));
  }

  void succeed(HttpResult result) {
    if (decided_) return;
    decided_ = true;
    result_ = std::move(result);
  }

  void failAndSettle(std::exception_ptr error) {
    auto keep = shared_from_this();
    fail(std::move(error));
    settle();
  }

  // Runs outside libcurl's calls only: closes the client and wakes the caller once decided.
  void settle() {
    // Must not run while libcurl is on the stack; the driver's afterStep hook calls it after the
    // step, where closing the multi handle is allowed.
    if (!decided_ || settled_) return;
    settled_ = true;
    cleanUp();
    // waiter_ is cleared before resuming, so a waiter resumed once is not resumed again from here.
    if (auto waiter = std::exchange(waiter_, nullptr)) waiter.resume();
  }

  void cleanUp() {
    cancelRegistration_.cancel();
    overallTimer_.cancel();
    hopTimer_.cancel();
    closeHop();
    if (driver_) driver_->close();
  }

  QStringList maskedHosts() const { return contactedHosts_ + proxyHosts_; }

  void addContactedHost(const QUrl& url) {
    // Both the ASCII-compatible and the decoded spelling are kept, so an internationalised host is
    // matched in either form; duplicates are skipped case-insensitively.
    for (const QString& host : {url.host(QUrl::EncodeUnicode), url.host(QUrl::FullyDecoded)}) {
      if (!host.isEmpty() && !contactedHosts_.contains(host, Qt::CaseInsensitive)) contactedHosts_.append(host);
    }
  }

  // ---- libcurl multi glue ----

  void openMulti() {
    driver_ = std::make_unique<CurlMultiDriver>(weak_from_this(),
                                                CurlMultiDriver::Hooks{[this](CURL* easy, CURLcode code) {
                                                                         // Transfers other than the current hop are ignored,
                                                                         // as is any that ends after the outcome is decided.
                                                                         if (easy == easy_.get() && !decided_)
                                                                           finishHop(code);
                                                                       },
                                                                       [this] { settle(); }});
    // A driver without a multi handle fails the exchange at once, and run then skips startHop.
    if (!driver_->isOpen()) {
      fail(std::make_exception_ptr(TransportError(TransportError::Kind::other, QStringLiteral("CurlException"),
                                                  QStringLiteral("cannot create an HTTP client"))));
    }
  }

  // ---- one hop ----

  void startHop() {
    hop_ = Hop{};
    if (!easy_.open(current_, options_)) {
      fail(std::make_exception_ptr(TransportError(TransportError::Kind::other, QStringLiteral("CurlException"),
                                                  QStringLiteral("cannot create an HTTP request"))));
      return;
    }
    // libcurl advertises gzip and decodes it itself; a broken encoding ends as
    // CURLE_BAD_CONTENT_ENCODING.
    curl_easy_setopt(easy_.get(), CURLOPT_ACCEPT_ENCODING, "gzip");
    if (spec_.method == HttpMethod::head) {
      curl_easy_setopt(easy_.get(), CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy_.get(), CURLOPT_HTTPGET, 1L);
    }
    // Both record their own failure before returning false.
    if (!applyProxy() || !applyHeaders()) return;
    setCurlCallbacks(easy_.get(), this);

    // The hop timer first bounds the connection. onPrereq, headComplete and each body chunk later
    // replace it with the response timer.
    armHopTimer(timeoutError(QStringLiteral("Opening the connection"), spec_.connectTimeout), spec_.connectTimeout);
    if (!driver_->add(easy_.get())) {
      fail(std::make_exception_ptr(TransportError(TransportError::Kind::other, QStringLiteral("CurlException"),
                                                  QStringLiteral("cannot start the HTTP request"))));
    }
  }

  bool applyProxy() {
    const std::optional<QString> host = easy_.applyProxy(options_, current_);
    if (!host) {
      fail(std::make_exception_ptr(
          TransportError(TransportError::Kind::http, QString(), QStringLiteral("Invalid proxy configuration"))));
      return false;
    }
    // The proxy host joins the hosts passed to the mapper, once per host.
    if (!host->isEmpty() && !proxyHosts_.contains(*host, Qt::CaseInsensitive)) proxyHosts_.append(*host);
    return true;
  }

  bool applyHeaders() {
    bool hasAccept = false;
    for (auto it = spec_.headers.constBegin(); it != spec_.headers.constEnd(); ++it) {
      // An empty name, a name with a colon, or a line break or NUL in a name or value fails the
      // whole request; nothing is sent.
      if (it.key().isEmpty() || it.key().contains(u':') || !isValidHeaderText(it.key()) ||
          !isValidHeaderText(it.value())) {
        fail(std::make_exception_ptr(TransportError(TransportError::Kind::other, QStringLiteral("ArgumentError"),
                                                    QStringLiteral("Invalid HTTP header field"))));
        return false;
      }
      // A caller's Connection header is dropped, because every request ends with Connection:
      // close, matching a connection that is never reused.
      if (it.key().compare(QLatin1String("Connection"), Qt::CaseInsensitive) == 0) continue;
      if (it.key().compare(QLatin1String("Accept"), Qt::CaseInsensitive) == 0) hasAccept = true;
      // "Name;" is how libcurl sends a header with an empty value.
      const QByteArray line = it.value().isEmpty() ? it.key().toUtf8() + ';'
                                                   : it.key().toUtf8() + ": " + it.value().toUtf8();
      easy_.appendHeader(line);
    }
    // libcurl's own default would otherwise be sent; only the caller's headers may appear.
    if (!hasAccept) easy_.appendHeader("Accept:");
    easy_.appendHeader("Connection: close");
    easy_.sendHeaders();
    return true;
  }

  // The error is made when the timer is armed and is copied into the callback; the weak pointer
  // lets the exchange be destroyed while the timer is still pending.
  void armHopTimer(std::exception_ptr error, Micros limit) {
    std::weak_ptr<Exchange> weak = weak_from_this();
    hopTimer_ = scheduler_.singleShot(limit, [weak, error] {
      if (auto self = weak.lock()) self->failAndSettle(error);
    });
  }

  void armResponseTimer(const QString& what) {
    armHopTimer(timeoutError(what, spec_.responseTimeout), spec_.responseTimeout);
  }

  template <typename Exchange>
  friend void ::movaro::setCurlCallbacks(CURL* easy, Exchange* exchange);

  static int onPrereq(void* userp, char*, char*, int, int) {
    // Connected, TLS included; the request goes out now.
    static_cast<Exchange*>(userp)->armResponseTimer(QStringLiteral("Waiting for the response head"));
    return CURL_PREREQFUNC_OK;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* userp) {
    const size_t total = size * count;
    // Returning anything other than total makes libcurl abort the transfer with a write error;
    // this is how a decided exchange or a redirect stops the hop.
    return static_cast<Exchange*>(userp)->takeHeaderLine(QByteArray(data, static_cast<qsizetype>(total))) ? total : 0;
  }

  static size_t onWrite(char* data, size_t size, size_t count, void* userp) {
    const size_t total = size * count;
    return static_cast<Exchange*>(userp)->takeBody(data, total) ? total : 0;
  }

  // False stops the transfer.
  bool takeHeaderLine(QByteArray line) {
    // Once the outcome is decided, every further header line stops the transfer.
    if (decided_) return false;
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    if (line.startsWith("HTTP/")) {
      // Each status line begins a new response, so headers from a 1xx response or an earlier one
      // never mix with the final one. Example: "HTTP/1.1 200 OK" splits into three parts and gives
      // status 200; a line with no space gives 0.
      hop_ = Hop{};
      const QList<QByteArray> parts = line.split(' ');
      hop_.status = parts.size() > 1 ? parts[1].toInt() : 0;
      return true;
    }
    if (line.isEmpty()) {
      if (hop_.status >= 100 && hop_.status < 200) return true;  // an interim response; the real one follows
      return headComplete();
    }
    // A line starting with a space or tab continues the previous header and is joined to it with
    // one space.
    if ((line.startsWith(' ') || line.startsWith('\t')) && !hop_.headers.isEmpty()) {
      hop_.headers.last().second += u' ' + QString::fromLatin1(line.trimmed());
      return true;
    }
    const qsizetype colon = line.indexOf(':');
    // A line with no colon, or one that starts with ':', is skipped.
    if (colon <= 0) return true;
    // Names are lowercased, so lookups such as "location" do not depend on how the server spelled
    // them.
    hop_.headers.append({QString::fromLatin1(line.left(colon).trimmed()).toLower(),
                         QString::fromLatin1(line.mid(colon + 1).trimmed())});
    return true;
  }

  bool headComplete() {
    // The head arrived in time, so the head timer stops; a GET arms the body timer below.
    hopTimer_.cancel();
    HttpResult head;
    head.status = hop_.status;
    for (const auto& [name, value] : std::as_const(hop_.headers)) {
      // Repeated headers keep every value in arrival order, each passed through decodeHeaderValue.
      head.headers[name].append(IoHttpTransport::decodeHeaderValue(value));
    }
    const QStringList locations = head.headers.value(QStringLiteral("location"));
    if (locations.size() > 1) {
      fail(std::make_exception_ptr(TransportError(TransportError::Kind::http, QString(),
                                                  QStringLiteral("More than one value for header location"))));
      return false;
    }
    // A redirect status without a Location header is not followed and is returned as the result.
    if (isRedirectStatus(head.status) && locations.size() == 1) return redirectTo(locations.first());
    hop_.head = std::move(head);
    // HEAD has no body to wait for, so no body timer is armed.
    if (spec_.method == HttpMethod::get) armResponseTimer(QStringLiteral("Waiting for body data"));
    return true;
  }

  // Ends this hop; finishHop then opens the next one.
  bool redirectTo(const QString& location) {
    // Relative locations resolve against the current hop, e.g. "/next" stays on the current scheme
    // and host.
    const QUrl target = current_.resolved(QUrl(location, QUrl::TolerantMode));
    const QString scheme = target.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
      fail(std::make_exception_ptr(
          HttpTransportException(HttpFailureKind::other, QStringLiteral("重定向到了不支持的地址"))));
      return false;
    }
    // Any plain-http target fails, even when the first URL was http.
    if (scheme == QLatin1String("http")) {
      fail(std::make_exception_ptr(HttpTransportException(HttpFailureKind::insecureRedirect, QString())));
      return false;
    }
    // The increment comes before the compare, so redirects 1 to 10 pass and the 11th fails.
    if (++redirects_ > kMaxRedirects) {
      fail(std::make_exception_ptr(HttpTransportException(HttpFailureKind::other, QStringLiteral("重定向次数过多"))));
      return false;
    }
    // The new host is recorded before any connection is made to it, so an error on the next hop
    // already lists it.
    addContactedHost(target);
    nextUrl_ = target;
    return false;
  }

  bool takeBody(const char* data, size_t size) {
    // Data arriving without a completed final head stops the transfer.
    if (decided_ || !hop_.head) return false;
    // Each chunk restarts the body timer, so the limit bounds the gap between chunks, not the
    // whole body.
    armResponseTimer(QStringLiteral("Waiting for body data"));
    const auto length = static_cast<qint64>(size);
    if (spec_.maxBytes && hop_.body.size() + length > *spec_.maxBytes) {
      // Past the cap, the body is filled to maxBytes + 1 bytes and returned as a truncated
      // success. Example: with maxBytes 100, 90 bytes held and a 20-byte chunk, 11 bytes are
      // taken, 101 in all.
      hop_.body.append(data, static_cast<qsizetype>(*spec_.maxBytes + 1 - hop_.body.size()));
      HttpResult result = std::move(*hop_.head);
      result.body = std::move(hop_.body);
      result.truncated = true;
      succeed(std::move(result));
      return false;
    }
    hop_.body.append(data, static_cast<qsizetype>(length));
    return true;
  }

  void finishHop(CURLcode code) {
    // The facts are read before closeHop, which cleans up the handle they come from.
    const CurlFailureFacts facts = easy_.facts(code);
    closeHop();
    // An outcome already decided during the hop, such as a truncated body or a bad header, stands,
    // and the abort code libcurl reports for it is ignored.
    if (decided_) return;
    if (nextUrl_) {
      current_ = *std::exchange(nextUrl_, std::nullopt);
      startHop();
      return;
    }
    // For HEAD the head alone is the result.
    if (code == CURLE_OK && hop_.head) {
      HttpResult result = std::move(*hop_.head);
      if (spec_.method == HttpMethod::get) result.body = std::move(hop_.body);
      succeed(std::move(result));
      return;
    }
    // A clean end without a completed final head is reported like a connection closed early.
    if (code == CURLE_OK) {
      fail(std::make_exception_ptr(TransportError(TransportError::Kind::http, QString(),
                                                  QStringLiteral("Connection closed before full header was received"))));
      return;
    }
    fail(std::make_exception_ptr(curlTransportError(facts)));
  }

  void closeHop() {
    hopTimer_.cancel();
    // The handle leaves the multi handle before it is cleaned up, as CurlEasy requires.
    if (easy_.isOpen() && driver_) driver_->remove(easy_.get());
    easy_.close();
  }

  struct Hop {
    int status = 0;
    QList<std::pair<QString, QString>> headers;
    std::optional<HttpResult> head;  // set once the final response's head is complete
    QByteArray body;
  };

  Scheduler& scheduler_;
  IoHttpTransport::Options options_;
  HttpRequestSpec spec_;
  std::optional<CancelToken> cancel_;

  // decided_ means the outcome is fixed; settled_ means the client was torn down and the waiter
  // woken.
  bool decided_ = false;
  bool settled_ = false;
  std::optional<HttpResult> result_;
  std::exception_ptr error_;
  std::coroutine_handle<> waiter_;

  QStringList contactedHosts_;
  QStringList proxyHosts_;
  QUrl current_;
  std::optional<QUrl> nextUrl_;
  int redirects_ = 0;
  Hop hop_;

  std::unique_ptr<CurlMultiDriver> driver_;
  CurlEasy easy_;

  Registration cancelRegistration_;
  Timer overallTimer_;
  Timer hopTimer_;
};

}  // namespace

IoHttpTransport::IoHttpTransport(Scheduler& scheduler, Options options)
    : scheduler_(scheduler), options_(std::move(options)) {}

IoHttpTransport::~IoHttpTransport() = default;

QCoro::Task<HttpResult> IoHttpTransport::send(HttpRequestSpec request, std::optional<CancelToken> cancel) {
  // An already-cancelled token fails the task before any handle is made.
  if (cancel && cancel->isCancelled()) throw HttpTransportException::cancelled();
  auto exchange = std::make_shared<Exchange>(scheduler_, options_, std::move(request), std::move(cancel));
  exchange->run();
  // If run already settled, the awaiter returns without suspending.
  Exchange::Awaiter awaiter{exchange};
  co_return co_await std::move(awaiter);
}

// Header bytes arrive as Latin-1. A value with characters above 0x7F is re-read as UTF-8, e.g.
// U+00C3 U+00A9 becomes é, and is kept unchanged when that decoding fails. A value with any
// character above 0xFF is returned untouched.
QString IoHttpTransport::decodeHeaderValue(const QString& value) {
  bool high = false;
  for (const QChar c : value) {
    if (c.unicode() > 0xFF) return value;
    if (c.unicode() > 0x7F) high = true;
  }
  if (!high) return value;
  QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless |
                                                   QStringConverter::Flag::ConvertInitialBom);
  QString decoded = decoder.decode(value.toLatin1());
  return decoder.hasError() ? value : decoded;
}

}  // namespace movaro
