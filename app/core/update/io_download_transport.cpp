/*
 * Implements DownloadTransport on libcurl, giving each get a DownloadExchange with its own multi
 * driver and easy handle. get starts the request and suspends until the response head is complete
 * or has failed. libcurl callbacks record the status and headers, then pause the body until the
 * caller calls body(); after that each chunk goes straight to the caller's handler. Completion,
 * abort and timeouts all end in settle(), which runs outside libcurl, closes the handles and
 * resumes the one coroutine stored in waiter_.
 */
#include "core/update/io_download_transport.h"

#include <coroutine>
#include <exception>
#include <utility>

#include <curl/curl.h>

#include <QFile>

#include "core/async/registration.h"
#include "core/async/scheduler.h"
#include "core/http/curl_failure.h"
#include "core/http/curl_multi_driver.h"
#include "core/http/curl_request.h"
#include "core/http/curl_trust.h"
#include "core/http/transport_error.h"

namespace movaro {

namespace {

// Wraps the name of the phase that ran out into a timeout TransportError; the timer set by
// armTimer raises it.
std::exception_ptr timeoutError(const QString& what) {
  return std::make_exception_ptr(TransportError(TransportError::Kind::timeout, QStringLiteral("TimeoutException"),
                                                what + QStringLiteral(" took longer than 20000 ms")));
}

// Used for setup failures, invalid headers and abort, not for libcurl result codes.
std::exception_ptr clientError(const QString& message) {
  return std::make_exception_ptr(
      TransportError(TransportError::Kind::other, QStringLiteral("CurlException"), message));
}

// One request: its own multi handle and one easy handle, alive until the body ends or is aborted.
class DownloadExchange final : public DownloadResponse, public std::enable_shared_from_this<DownloadExchange> {
 public:
  DownloadExchange(Scheduler& scheduler, const IoDownloadTransport::Options& options)
      : scheduler_(scheduler), options_(options) {}
  // Destroying the exchange closes the handles if settle has not already done so.
  ~DownloadExchange() override { close(); }

  void start(const QUrl& url, const QHash<QString, QString>& headers, std::optional<qint64> offset) {
    // The driver holds only a weak reference back to the exchange. Its first hook reacts only to
    // this exchange's easy handle. Its second calls settle at the end of a step, which acts on
    // aborts and head failures recorded while libcurl was running.
    driver_ = std::make_unique<CurlMultiDriver>(weak_from_this(),
                                                CurlMultiDriver::Hooks{[this](CURL* easy, CURLcode code) {
                                                                         if (easy == easy_.get())
                                                                           finished(code);
                                                                       },
                                                                       [this] { settle(); }});
    // Setup failures go through failHead, so get sees the head already settled and rethrows the
    // error.
    if (!driver_->isOpen() || !easy_.open(url, options_)) {
      return failHead(clientError(QStringLiteral("cannot create an HTTP client")));
    }
    curl_easy_setopt(easy_.get(), CURLOPT_HTTPGET, 1L);
    if (!applyProxy(url)) return;
    // A name must be non-empty and free of ':', and both name and value must pass
    // isValidHeaderText. One bad pair fails the whole request before anything is sent.
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
      if (it.key().isEmpty() || it.key().contains(u':') || !isValidHeaderText(it.key()) ||
          !isValidHeaderText(it.value())) {
        return failHead(clientError(QStringLiteral("Invalid HTTP header field")));
      }
      easy_.appendHeader((it.key() + QStringLiteral(": ") + it.value()).toUtf8());
    }
    // An empty "Accept:" line tells libcurl to send no Accept header at all.
    if (!headers.contains(QStringLiteral("Accept"))) easy_.appendHeader("Accept:");
    // For example, an offset of 1000 sends "Range: bytes=1000-"; an offset of 0 or none asks for
    // the whole body.
    if (offset.value_or(0) > 0) easy_.appendHeader("Range: bytes=" + QByteArray::number(*offset) + '-');
    easy_.sendHeaders();
    setCurlCallbacks(easy_.get(), this);
    // This limit covers connecting only; onPrereq replaces it with the head limit once the
    // connection is up.
    armTimer(QStringLiteral("Opening the connection"), IoDownloadTransport::kConnectLimit);
    if (!driver_->add(easy_.get())) failHead(clientError(QStringLiteral("cannot start the HTTP request")));
  }

  // ---- DownloadResponse ----

  int status() const override { return status_; }

  std::optional<QString> header(const QString& name) const override {
    const auto it = headers_.constFind(name.toLower());
    if (it == headers_.constEnd()) return std::nullopt;
    return it.value();
  }

  QCoro::Task<> body(ChunkHandler onChunk) override {
    // keep holds the exchange alive for the whole coroutine. Installing the consumer before
    // resuming lets the bytes libcurl held during the pause flow straight into it.
    auto keep = shared_from_this();
    consumer_ = std::move(onChunk);
    if (paused_ && !closed_) {
      paused_ = false;
      // The resume runs as a driver step, so callbacks it triggers see inStep() and leave closing
      // to the step's end.
      driver_->runAsStep([this] { curl_easy_pause(easy_.get(), CURLPAUSE_CONT); });
    }
    // Awaiters are named: GCC 12 destroys a temporary in a co_await expression twice.
    Awaiter untilEnd{keep, [](const DownloadExchange& e) { return e.bodyEnded_; }};
    co_await untilEnd;
    // The handler is dropped before any error is rethrown, so it is never called after body()
    // ends.
    consumer_ = nullptr;
    if (bodyError_) std::rethrow_exception(bodyError_);
  }

  void abort() override {
    // Repeated calls do nothing. Before the head is ready, the pending get fails with "aborted";
    // after it, the body counts as ended.
    if (aborted_) return;
    aborted_ = true;
    // Never close the handle while libcurl is on the stack; the step's end settles it.
    if (driver_ && driver_->inStep()) return;
    // settle may resume the caller, who could drop the last reference; keep holds the exchange
    // alive until settle returns.
    auto keep = shared_from_this();
    settle();
  }

  // ---- head ----

  struct Awaiter {
    std::shared_ptr<DownloadExchange> exchange;
    bool (*ready)(const DownloadExchange&);
    // ready is checked first, so an exchange that has already settled never suspends.
    bool await_ready() const noexcept { return ready(*exchange); }
    // Only one handle is stored, so one coroutine waits at a time: first get for the head, then
    // body for the end.
    void await_suspend(std::coroutine_handle<> h) noexcept { exchange->waiter_ = h; }
    void await_resume() const noexcept { exchange->waiter_ = nullptr; }
  };

  bool headSettled() const { return headReady_ || headError_; }
  std::exception_ptr headError() const { return headError_; }

 private:
  // The first error wins and later ones are ignored. Inside a driver step this only records the
  // error, leaving close and wake-up to the step's settle.
  void failHead(std::exception_ptr error) {
    if (headSettled()) return;
    headError_ = std::move(error);
    if (!driver_ || !driver_->inStep()) settle();
  }

  // Called when the easy transfer completes. Before the head is complete, a clean finish means the
  // connection closed early, and a libcurl error becomes the head error. After the head, an error
  // is kept for body() and the body is marked ended. Both paths only record state; settle then
  // closes the handles.
  void finished(CURLcode code) {
    if (aborted_ || bodyEnded_) return;
    if (!headReady_) {
      if (code == CURLE_OK) {
        headError_ = std::make_exception_ptr(TransportError(
            TransportError::Kind::http, QString(), QStringLiteral("Connection closed before full header was received")));
      } else {
        headError_ = std::make_exception_ptr(curlTransportError(easy_.facts(code)));
      }
      return;
    }
    if (code != CURLE_OK) bodyError_ = std::make_exception_ptr(curlTransportError(easy_.facts(code)));
    bodyEnded_ = true;
  }

  // Outside libcurl only: closes what has ended and wakes the waiting caller.
  void settle() {
    // An abort after the head ends the body; before the head, it becomes the head error unless one
    // is already set.
    if (aborted_ && headReady_) bodyEnded_ = true;
    if (aborted_ && !headReady_ && !headError_) headError_ = clientError(QStringLiteral("aborted"));
    if (headError_ || bodyEnded_) close();
    // Wakes when the head is settled and either no consumer is set, meaning get is waiting, or the
    // body has ended, meaning body is waiting. While a body is still streaming, nothing is woken.
    const bool wake = headSettled() && (!consumer_ || bodyEnded_);
    if (wake) {
      if (auto waiter = std::exchange(waiter_, nullptr)) waiter.resume();
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    // Cancelling the pending timer keeps a late timeout from firing after close.
    timer_.cancel();
    if (driver_) driver_->close();
    easy_.close();
  }

  bool applyProxy(const QUrl& url) {
    if (easy_.applyProxy(options_, url)) return true;
    failHead(std::make_exception_ptr(TransportError(TransportError::Kind::http, QString(),
                                                    QStringLiteral("Invalid proxy configuration"))));
    return false;
  }

  void armTimer(const QString& what, std::chrono::seconds limit) {
    // Replaces any earlier timer. The callback holds only a weak pointer, so if the exchange is
    // gone when the timer fires, it does nothing; after the head is complete, failHead ignores the
    // timeout.
    std::weak_ptr<DownloadExchange> weak = weak_from_this();
    timer_ = scheduler_.singleShot(limit, [weak, what] {
      if (auto self = weak.lock()) self->failHead(timeoutError(what));
    });
  }

  template <typename Exchange>
  friend void ::movaro::setCurlCallbacks(CURL* easy, Exchange* exchange);

  // libcurl calls this once connected, just before sending the request; it swaps the connect limit
  // for the head limit.
  static int onPrereq(void* userp, char*, char*, int, int) {
    static_cast<DownloadExchange*>(userp)->armTimer(QStringLiteral("Waiting for the response head"),
                                                    IoDownloadTransport::kHeadLimit);
    return CURL_PREREQFUNC_OK;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* userp) {
    // Returning anything other than the full size makes libcurl fail the transfer; that is how a
    // refused line stops it.
    const size_t total = size * count;
    return static_cast<DownloadExchange*>(userp)->takeHeaderLine(QByteArray(data, static_cast<qsizetype>(total)))
               ? total
               : 0;
  }

  static size_t onWrite(char* data, size_t size, size_t count, void* userp) {
    return static_cast<DownloadExchange*>(userp)->takeBody(data, size * count);
  }

  bool takeHeaderLine(QByteArray line) {
    // After abort, every line is refused. Once the head is settled, further lines such as trailers
    // are accepted but ignored.
    if (aborted_ || headSettled()) return !aborted_;
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    // A status line starts a new head, so headers from a redirect or interim response are cleared.
    // For example, "HTTP/1.1 206 Partial Content" gives status 206.
    if (line.startsWith("HTTP/")) {
      const QList<QByteArray> parts = line.split(' ');
      status_ = parts.size() > 1 ? parts[1].toInt() : 0;
      headers_.clear();
      return true;
    }
    if (line.isEmpty()) {
      if (status_ >= 100 && status_ < 200) return true;  // an interim response; the real one follows
      timer_.cancel();
      headReady_ = true;
      return true;
    }
    const qsizetype colon = line.indexOf(':');
    // A line with no name before its colon, or no colon at all, is skipped.
    if (colon <= 0) return true;
    // Names are stored lowercased so header() can look them up in any case; a repeated name keeps
    // the last value.
    headers_.insert(QString::fromLatin1(line.left(colon).trimmed()).toLower(),
                    QString::fromLatin1(line.mid(colon + 1).trimmed()));
    return true;
  }

  size_t takeBody(const char* data, size_t size) {
    // Returning 0 makes libcurl stop with a write error; finished then ignores that code because
    // aborted_ is set.
    if (aborted_) return 0;
    if (!consumer_) {
      // The caller has not asked for the body yet; libcurl keeps these bytes until body().
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    consumer_(QByteArrayView(data, static_cast<qsizetype>(size)));
    // The handler may call abort(), and this check then stops libcurl at once.
    return aborted_ ? 0 : size;
  }

  Scheduler& scheduler_;
  IoDownloadTransport::Options options_;
  std::unique_ptr<CurlMultiDriver> driver_;
  CurlEasy easy_;
  Timer timer_;

  // Stays 0 until a status line arrives.
  int status_ = 0;
  QHash<QString, QString> headers_;
  ChunkHandler consumer_;
  bool headReady_ = false;
  // Set when the write callback paused the transfer; body() clears it and resumes.
  bool paused_ = false;
  bool aborted_ = false;
  bool bodyEnded_ = false;
  bool closed_ = false;
  std::exception_ptr headError_;
  std::exception_ptr bodyError_;
  // The single suspended coroutine, either get's or body's.
  std::coroutine_handle<> waiter_;
};

}  // namespace

IoDownloadTransport::IoDownloadTransport(Scheduler& scheduler, Options options)
    : scheduler_(scheduler), options_(std::move(options)) {}

QCoro::Task<std::shared_ptr<DownloadResponse>> IoDownloadTransport::get(QUrl url, QHash<QString, QString> headers,
                                                                       std::optional<qint64> offset) {
  auto exchange = std::make_shared<DownloadExchange>(scheduler_, options_);
  // start may already have failed the head, in which case the await below does not suspend.
  exchange->start(url, headers, offset);
  DownloadExchange::Awaiter untilHead{exchange, [](const DownloadExchange& e) { return e.headSettled(); }};
  co_await untilHead;
  if (auto error = exchange->headError()) std::rethrow_exception(error);
  co_return exchange;
}

}  // namespace movaro
