#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef void CURL;

namespace movaro::helper::helperverbs {

// HTTP connections that always go to one Unix socket, whatever host a URL names. Each pooled
// libcurl handle keeps at most one connection; at most `maxIdle` of them wait for reuse, and one
// that waited `idleTimeout` is closed.
class UnixTransport {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit UnixTransport(std::string socketPath, std::size_t maxIdle = 4,
                         std::chrono::milliseconds idleTimeout = std::chrono::seconds(30),
                         Clock now = nullptr, bool reaper = true);
  ~UnixTransport();
  UnixTransport(const UnixTransport&) = delete;
  UnixTransport& operator=(const UnixTransport&) = delete;

  const std::string& socketPath() const { return socketPath_; }

  // The most recently used idle handle, or a new one.
  CURL* take();
  // Back to the idle list; closed when the list is full.
  void give(CURL* handle);
  // Closes every handle that has been idle for the idle time or longer.
  void closeIdle();
  std::size_t idleCount();

 private:
  struct Idle {
    CURL* handle;
    std::chrono::steady_clock::time_point since;
  };
  void reap();

  std::string socketPath_;
  std::size_t maxIdle_;
  std::chrono::milliseconds idleTimeout_;
  Clock now_;
  bool wantReaper_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Idle> idle_;  // oldest first
  bool stopping_ = false;
  std::thread reaper_;
};

struct HttpRequest {
  std::string method;
  std::string url;
  std::optional<std::string> body;
  std::vector<std::string> headers;
  int64_t maxBody = 0;         // bytes kept of the body; the rest is not read
  bool firstLineOnly = false;  // stop reading at the body's first line feed
};

struct HttpResponse {
  std::string error;  // set when no response head arrived (connect, send or read failed)
  long status = 0;
  std::string body;
};

// One client over the transport: every request, reading its body included, ends within `limit`.
// A default client has no transport (plain TCP) and no limit.
class HttpClient {
 public:
  HttpClient() = default;
  HttpClient(std::shared_ptr<UnixTransport> transport, std::chrono::milliseconds limit);

  HttpResponse send(const HttpRequest& request) const;

 private:
  std::shared_ptr<UnixTransport> transport_;
  std::chrono::milliseconds limit_{0};
};

}  // namespace movaro::helper::helperverbs
