#pragma once

#include <atomic>
#include <thread>

namespace movaro::standin::testing {

// A TCP port on 127.0.0.1 that accepts connections, or one that was open and is closed again.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};
int closedTcpPort();

// An SNTP server on 127.0.0.1 whose clock runs `offsetMs` ahead of this machine's.
class SntpResponder {
 public:
  explicit SntpResponder(long long offsetMs);
  ~SntpResponder();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace movaro::standin::testing
