/*
 * Opens TCP connections under one overall timeout, either to time the connect or to hand the
 * socket on. connectTcp resolves the host and calls connectOnce for each address in resolver order
 * under a single steady-clock deadline, stopping at the first success. connectOnce connects
 * without blocking, waits with poll for writability, and then reads SO_ERROR to learn the outcome.
 * A kept socket is switched back to blocking mode before it is returned. The failure reason comes
 * from the last address tried and is mapped to a few English words.
 */
#include "tcp_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace movaro::standin {

namespace {

using Clock = std::chrono::steady_clock;

// Common connect errors get fixed wording; any other errno falls back to strerror.
std::string reasonOf(int error) {
  switch (error) {
    case ECONNREFUSED: return "connection refused";
    case ETIMEDOUT: return "timed out";
    case EHOSTUNREACH: return "host unreachable";
    case ENETUNREACH: return "network unreachable";
    case ECONNRESET: return "connection reset";
    default: return std::strerror(error);
  }
}

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// One connect attempt; 0 on success, else the error number. `kept` takes the connected socket
// when given, else it is closed.
int connectOnce(const addrinfo& address, Clock::time_point deadline, int* kept = nullptr) {
  // Non-blocking so the connect can be bounded by the deadline rather than by the system's own
  // connect timeout.
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return errno;
  int result = 0;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    result = errno;
    if (result == EINPROGRESS) {
      // Stands unless poll reports otherwise, so running out of time and a failed poll both read
      // as a timeout.
      result = ETIMEDOUT;
      while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        result = error;
        break;
      }
    }
  }
  // Only a successful connect is handed over when asked; every other path closes the descriptor
  // here.
  if (result == 0 && kept) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *kept = fd;
  } else {
    ::close(fd);
  }
  return result;
}

}  // namespace

namespace {

TcpProbeResult connectTcp(const std::string& host, int port, std::chrono::milliseconds timeout, int* kept) {
  TcpProbeResult out;
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw);
  if (status != 0) {
    out.reason = std::string("cannot resolve host: ") + gai_strerror(status);
    return out;
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  // Reported when no address gets tried before the deadline.
  int lastError = ETIMEDOUT;
  for (const addrinfo* address = list.get(); address != nullptr; address = address->ai_next) {
    if (Clock::now() >= deadline) break;
    // Timing restarts per address, so earlier failed addresses do not count in elapsed.
    const auto start = Clock::now();
    lastError = connectOnce(*address, deadline, kept);
    if (lastError == 0) {
      out.ok = true;
      out.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
      return out;
    }
  }
  out.reason = reasonOf(lastError);
  return out;
}

}  // namespace

TcpProbeResult probeTcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
  return connectTcp(host, port, timeout, nullptr);
}

int openTcp(const std::string& host, int port, std::chrono::milliseconds timeout, std::string& reason) {
  int fd = -1;
  // fd stays -1 unless connectOnce hands a socket over.
  const auto result = connectTcp(host, port, timeout, &fd);
  if (!result.ok) reason = result.reason;
  return result.ok ? fd : -1;
}

}  // namespace movaro::standin
