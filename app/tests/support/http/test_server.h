#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QString>

#include "test_pki.h"

namespace movaro::http_test {

// A door that server handlers wait at until the test opens it (or the server shuts down).
class Gate {
 public:
  void open();
  // True once opened; false when the wait gave up after `guard`.
  bool wait(std::chrono::milliseconds guard = std::chrono::seconds(30));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// A flag raised on the server's thread and watched from the test's.
class Signal {
 public:
  void raise();
  bool isRaised() const;

 private:
  mutable std::mutex mutex_;
  bool raised_ = false;
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names as sent

  bool hasHeader(const std::string& name) const;
  std::string header(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is sent in chunks by this function, which gets a writer that returns false
  // once the client is gone.
  std::function<void(const std::function<bool(const std::string&)>& write)> stream;
  // With a stream: close the connection after it without ending the body properly.
  bool dropAfterStream = false;
};

// A loopback HTTP or HTTPS server on 127.0.0.1 with handlers run on its own threads.
class TestServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  // HTTPS with the given identity.
  explicit TestServer(const ServerIdentity& identity);
  // Plain HTTP.
  TestServer();
  ~TestServer();

  // `pattern` is a regular expression over the path.
  void on(const std::string& pattern, Handler handler);
  int port() const { return port_; }
  QString url(const QString& path) const;

  std::vector<SeenRequest> requests() const;
  // Opened by the destructor so that no handler blocks the shutdown.
  Gate& gate(const std::string& name);

 private:
  struct Impl;
  void start();

  std::unique_ptr<Impl> impl_;
  bool tls_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  std::map<std::string, std::unique_ptr<Gate>> gates_;
};

// A port on 127.0.0.1 on which nothing listens.
int closedPort();

// Accepts TCP connections into its backlog and never answers: a TLS handshake stalls there.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace movaro::http_test
