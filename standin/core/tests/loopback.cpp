#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace movaro::standin::testing {

namespace {
// Binding port 0 lets the kernel choose a free port; getsockname reads it back in network byte
// order.
int bound(int type, int* port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

void putTime(unsigned char* p, double unixSeconds) {
  // 2208988800 is the number of seconds from the NTP era start in 1900 to the Unix epoch; the
  // fraction is scaled by 2^32, so half a second becomes 0x80000000.
  const double ntp = unixSeconds + 2208988800.0;
  const auto seconds = static_cast<std::uint32_t>(ntp);
  const auto fraction = static_cast<std::uint32_t>((ntp - seconds) * 4294967296.0);
  // Both 32-bit words are written big-endian, most significant byte first.
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<unsigned char>(seconds >> (24 - 8 * i));
    p[4 + i] = static_cast<unsigned char>(fraction >> (24 - 8 * i));
  }
}
}  // namespace

TcpListener::TcpListener() {
  fd_ = bound(SOCK_STREAM, &port_);
  ::listen(fd_, 64);
}

TcpListener::~TcpListener() { ::close(fd_); }

int closedTcpPort() {
  int port = 0;
  ::close(bound(SOCK_STREAM, &port));
  return port;
}

SntpResponder::SntpResponder(long long offsetMs) {
  fd_ = bound(SOCK_DGRAM, &port_);
  thread_ = std::thread([this, offsetMs] {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      unsigned char request[48];
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      if (::recvfrom(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&peer), &length) != 48) continue;
      const auto now = [offsetMs] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
               static_cast<double>(offsetMs) / 1000.0;
      };
      unsigned char reply[48] = {};
      // First byte of the packet: leap indicator 0, version 4, mode 4 (server).
      reply[0] = (0 << 6) | (4 << 3) | 4;
      reply[1] = 2;  // stratum
      for (int i = 0; i < 8; ++i) reply[24 + i] = request[40 + i];  // echo the client's transmit time
      // Receive and transmit timestamps both carry the shifted clock, so a client computes an
      // offset of about offsetMs.
      putTime(reply + 32, now());
      putTime(reply + 40, now());
      ::sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&peer), length);
    }
  });
}

// Setting stop_ before join lets the thread leave its loop after at most one 50 ms poll; the
// socket is closed only after the thread can no longer use it.
SntpResponder::~SntpResponder() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

}  // namespace movaro::standin::testing
