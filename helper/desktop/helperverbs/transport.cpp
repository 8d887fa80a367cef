/*
 * Sends HTTP requests with libcurl, either over a pool of easy handles bound to a Unix socket or
 * over plain TCP with a fresh handle each time. HttpClient::send borrows a handle with take, wires
 * the Transfer state into the header and body callbacks, performs the request and hands the handle
 * back with give. The pool keeps idle handles oldest first, reuses the newest and evicts the
 * oldest when full. A reaper thread, started on the first give, closes handles idle too long, and
 * the destructor stops it before closing the rest.
 */
#include "desktop/helperverbs/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace movaro::helper::helperverbs {
namespace {

void initCurlOnce() {
  // The static initialiser runs once even with concurrent callers; a failed init is remembered, so
  // every later call throws again.
  static const bool ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  if (!ready) throw std::runtime_error("libcurl 初始化失败");
}

struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* handle = nullptr;
  std::size_t cap = 0;
  bool headDone = false;
  std::string body;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    // The blank line ends a head; an interim (1xx) head is followed by the real one.
    long code = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &code);
    // headDone lets send keep a body that was cut short after the final head arrived.
    if (code >= 200) t.headDone = true;
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Room left under the cap; for example cap 8 with 5 bytes kept and a 10-byte chunk keeps 3 and
  // stops.
  size_t keep = std::min(n, t.cap - std::min(t.cap, t.body.size()));
  bool stop = keep < n;
  if (t.request->firstLineOnly) {
    if (const void* lf = std::memchr(data, '\n', keep)) {
      // Cuts just after the line feed; the transfer still stops unless a known Content-Length
      // equals exactly what has been kept.
      keep = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
      // A body that ends with its first line may finish on its own and keep its connection.
      curl_off_t length = -1;
      curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      stop = length < 0 || static_cast<curl_off_t>(t.body.size() + keep) != length;
    }
  }
  t.body.append(data, keep);
  // A short count ends the transfer; what was kept is the body.
  return stop ? 0 : n;
}

}  // namespace

UnixTransport::UnixTransport(std::string socketPath, std::size_t maxIdle,
                             std::chrono::milliseconds idleTimeout, Clock now, bool reaper)
    : socketPath_(std::move(socketPath)),
      maxIdle_(maxIdle),
      idleTimeout_(idleTimeout),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      wantReaper_(reaper) {
  initCurlOnce();
}

UnixTransport::~UnixTransport() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so the reaper loop and give both see it; give then closes handles instead
    // of pooling them.
    stopping_ = true;
  }
  wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  // Only after the reaper is joined can the idle list be walked without the lock.
  for (auto& i : idle_) curl_easy_cleanup(i.handle);
}

CURL* UnixTransport::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      CURL* h = idle_.back().handle;
      idle_.pop_back();
      return h;
    }
  }
  // A new handle is made outside the lock, and a failure throws rather than returning null.
  CURL* h = curl_easy_init();
  if (!h) throw std::runtime_error("libcurl 建不了请求句柄");
  return h;
}

void UnixTransport::give(CURL* handle) {
  CURL* dropped = nullptr;
  {
    std::lock_guard lock(mu_);
    // While stopping, or with pooling off, the returned handle is closed instead of kept.
    if (stopping_ || maxIdle_ == 0) {
      dropped = handle;
    } else {
      // With a full list the oldest handle is evicted; for example maxIdle 4 with 4 idle closes
      // the front one before the push.
      if (idle_.size() >= maxIdle_) {
        dropped = idle_.front().handle;
        idle_.erase(idle_.begin());
      }
      idle_.push_back({handle, now_()});
      // Started lazily and under the lock, so only one reaper thread is ever made.
      if (wantReaper_ && !reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
    }
  }
  wake_.notify_all();
  // Cleanup happens outside the lock so a slow close does not hold up other callers.
  if (dropped) curl_easy_cleanup(dropped);
}

void UnixTransport::closeIdle() {
  std::vector<CURL*> closing;
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    auto keep = std::remove_if(idle_.begin(), idle_.end(), [&](const Idle& i) {
      // A handle idle for exactly idleTimeout is closed as well.
      if (now - i.since < idleTimeout_) return false;
      closing.push_back(i.handle);
      return true;
    });
    idle_.erase(keep, idle_.end());
  }
  for (CURL* h : closing) curl_easy_cleanup(h);
}

std::size_t UnixTransport::idleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void UnixTransport::reap() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (idle_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto due = idle_.front().since + idleTimeout_;
    // The front is the oldest, so it comes due first; give and the destructor notify to cut the
    // wait short.
    const auto wait = due - now_();
    if (wait > std::chrono::steady_clock::duration::zero()) {
      wake_.wait_for(lock, wait);
      continue;
    }
    // Unlocked because closeIdle takes mu_ itself.
    lock.unlock();
    closeIdle();
    lock.lock();
  }
}

HttpClient::HttpClient(std::shared_ptr<UnixTransport> transport, std::chrono::milliseconds limit)
    : transport_(std::move(transport)), limit_(limit) {}

HttpResponse HttpClient::send(const HttpRequest& request) const {
  CURL* h = nullptr;
  if (transport_) {
    h = transport_->take();
    // The reset clears the options of the previous request while the handle keeps its connection.
    curl_easy_reset(h);
  } else {
    initCurlOnce();
    h = curl_easy_init();
    if (!h) return {"libcurl 建不了请求句柄", 0, {}};
  }

  Transfer t;
  t.request = &request;
  t.handle = h;
  // A maxBody of 0 or less means no cap.
  t.cap = request.maxBody > 0 ? static_cast<std::size_t>(request.maxBody) : SIZE_MAX;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  // No interim 100-continue round trip for bodies.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Plain HTTP only, no proxy from the environment, no signals for timeouts in threads, and one
  // cached connection per handle.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  if (transport_) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, transport_->socketPath().c_str());
  if (limit_.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
  if (request.body) {
    // libcurl keeps a pointer to the body, which stays valid because request outlives the perform.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  // Set for every non-GET and for a GET with a body, which the post fields would otherwise turn
  // into a POST.
  if (request.method != "GET" || request.body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(h);
  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // Once the head is in, a failure while reading the body only ends the body.
  if (rc != CURLE_OK && !t.headDone) {
    response.error =
        request.method + " \"" + request.url + "\": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    // The status is zeroed so a failed request never looks like an answer.
    response.status = 0;
  } else {
    response.body = std::move(t.body);
  }
  // The header list and the stack error buffer are detached before they go away, so a pooled
  // handle keeps no dangling pointers.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  if (transport_) {
    transport_->give(h);
  } else {
    curl_easy_cleanup(h);
  }
  return response;
}

}  // namespace movaro::helper::helperverbs
