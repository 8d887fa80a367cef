// A scripted HTTP/1.1 server on a Unix socket, standing in for the engine's controller: it reads
// each request and writes the bytes its script gives back, keeping connections open between
// requests, so tests see exactly what the client sends, when it connects and when it hangs up.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace movaro::helper::testing {

// method and target are cut from the request line at its first two spaces. head keeps the
// terminating blank line.
struct StubRequest {
  std::string method;
  std::string target;
  std::string head;  // the whole head, for header checks
  std::string body;
};

// With holdOpen, the stub sends bytes, then drains and discards input until the client closes, and
// answers no further requests on that connection.
struct StubReply {
  std::string bytes;      // written as they stand
  bool holdOpen = false;  // then wait, reading nothing more, until the client hangs up
};

// The reason phrase is always "X". Content-Length is always sent, 0 for an empty body, while
// Content-Type is added only when there is a body.
inline StubReply httpReply(int status, const std::string& body,
                           const std::string& type = "application/json") {
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!body.empty()) head += "Content-Type: " + type + "\r\n";
  return {head + "\r\n" + body, false};
}

class UnixHttpStub {
 public:
  using Script = std::function<StubReply(const StubRequest&)>;

  // strncpy copies at most one byte less than sun_path, and the zeroed address keeps the
  // terminator. A failed bind or listen aborts, since the constructor has no error path. The
  // acceptor starts only once the socket listens.
  explicit UnixHttpStub(Script script) : script_(std::move(script)) {
    char tmpl[] = "/tmp/mhs-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/control.sock";
    listen_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 64) != 0)
      std::abort();
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // Order matters here. Shutting down the listening socket makes the blocked accept fail, and
  // joining the acceptor stops new workers from being added. Shutting down each open connection
  // then makes blocked reads return 0, so the workers finish. The workers are joined outside mu_,
  // because each one takes mu_ as it exits.
  ~UnixHttpStub() {
    stopping_ = true;
    shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    close(listen_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  const std::string& path() const { return path_; }

  std::vector<StubRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  int hangups() {
    std::lock_guard lock(mu_);
    return hangups_;
  }
  // Waits until `condition` holds over the stub's counts; the bound only keeps a broken build from
  // hanging the suite.
  bool waitFor(const std::function<bool(int accepted, int hangups, std::size_t requests)>& condition) {
    std::unique_lock lock(mu_);
    // The condition is evaluated under mu_ after every notify; the result is false if 30 s pass
    // first.
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return condition(accepted_, hangups_, requests_.size()); });
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int fd = accept(listen_, nullptr, nullptr);
      // After the destructor shuts down the listening socket, accept fails and the loop ends.
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      ++accepted_;
      // The fd and its worker are registered under the lock, so the destructor sees every
      // connection that has been accepted.
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
      changed_.notify_all();
    }
  }

  // Requests are served one after another on this connection. Bytes past a body stay in buffer and
  // start the next request, so pipelined requests are kept apart. If the client hangs up mid-head,
  // the loop ends and counts a hangup. For "POST /configs HTTP/1.1", sp1=4 and sp2=13, which give
  // method "POST" and target "/configs".
  void serve(int fd) {
    std::string buffer;
    char chunk[4096];
    auto fill = [&]() {
      const auto n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    };
    bool open = true;
    while (open) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) {
          open = false;
          break;
        }
      }
      if (!open) break;
      StubRequest request;
      request.head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      const auto sp1 = request.head.find(' ');
      const auto sp2 = request.head.find(' ', sp1 + 1);
      request.method = request.head.substr(0, sp1);
      request.target = request.head.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t length = 0;
      // The length is parsed from the first "Content-Length: " in the head as spelled there;
      // without it the body is empty.
      if (const auto at = request.head.find("Content-Length: "); at != std::string::npos) {
        length = std::strtoul(request.head.c_str() + at + 16, nullptr, 10);
      }
      // If the client closes early, the body holds only what arrived, and the request is still
      // recorded and answered.
      while (buffer.size() < length && fill()) {
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, std::min(length, buffer.size()));
      {
        std::lock_guard lock(mu_);
        // The request is recorded before the script runs, so a test waiting on the request count
        // can wake before the reply is written.
        requests_.push_back(request);
        changed_.notify_all();
      }
      // The script runs outside the lock. MSG_NOSIGNAL stops a client that already hung up from
      // raising SIGPIPE, and the send result is ignored.
      const auto reply = script_(request);
      (void)!send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      if (reply.holdOpen) {
        while (read(fd, chunk, sizeof chunk) > 0) {
        }
        open = false;
      }
    }
    std::lock_guard lock(mu_);
    // The fd leaves open_ before it is closed, so the destructor never shuts down a number that
    // has been reused.
    std::erase(open_, fd);
    close(fd);
    ++hangups_;
    changed_.notify_all();
  }

  Script script_;
  std::string dir_;
  std::string path_;
  int listen_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::thread> workers_;
  // File descriptors of live connections, shut down by the destructor to unblock their workers.
  std::vector<int> open_;
  std::vector<StubRequest> requests_;
  int accepted_ = 0;
  int hangups_ = 0;
};

}  // namespace movaro::helper::testing
