/*
 * Measures the offset between the local clock and an SNTP server, sending one UDP request per
 * resolved address. querySntp resolves the host and passes each address in turn to exchange, all
 * under one steady-clock deadline. It stops at the first address that gives a valid answer, and
 * otherwise returns the reason from the last failure. exchange builds a 48-byte client packet
 * whose transmit timestamp carries a random fraction, then waits for a reply that echoes that
 * timestamp as its originate time. It derives the offset from the four NTP timestamps. Wall-clock
 * times feed the offset and steady-clock times feed the round trip, so a clock step during the
 * wait does not distort the round trip.
 */
#include "sntp_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

namespace movaro::standin {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kNtpEpochOffset = 2208988800ULL;  // 1900-01-01 to 1970-01-01 in seconds
// Size of an NTP header without extensions; replies shorter than this are skipped.
constexpr size_t kPacketSize = 48;

// An NTP timestamp: whole seconds since 1900 and a 32-bit binary fraction of a second.
struct NtpTime {
  std::uint32_t seconds = 0;
  std::uint32_t fraction = 0;

  // Converts to Unix seconds: seconds = 2208988801 with fraction = 2147483648 gives 1 + 0.5 = 1.5.
  double toUnixSeconds() const {
    return static_cast<double>(seconds) - static_cast<double>(kNtpEpochOffset) + fraction / 4294967296.0;
  }
  // Whole-value comparison lets the reply's originate field be matched against the cookie in one
  // step.
  bool operator==(const NtpTime&) const = default;
};

// Wall-clock time in fractional Unix seconds, the same scale toUnixSeconds yields, so local and
// server times subtract directly.
double unixNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

// NTP fields are big-endian: bytes 01 02 03 04 read as 0x01020304.
std::uint32_t readU32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void writeU32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// A 64-bit timestamp field: seconds at p, fraction at p + 4.
NtpTime readTime(const unsigned char* p) { return {readU32(p), readU32(p + 4)}; }

// Lets unique_ptr free the getaddrinfo list on every return path.
struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// Closes the socket on every return from exchange, success or failure.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One request and its answer on a single address, bounded by the deadline shared across all
// addresses.
SntpAnswer exchange(const addrinfo& address, Clock::time_point deadline) {
  SntpAnswer answer;
  Fd socket{::socket(address.ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return {false, 0, {}, std::strerror(errno)};
  // Connected, so the kernel drops datagrams from anyone but the server.
  if (::connect(socket.fd, address.ai_addr, address.ai_addrlen) != 0) return {false, 0, {}, std::strerror(errno)};

  std::array<unsigned char, kPacketSize> request{};
  request[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  // The transmit timestamp doubles as a cookie: its fraction is random, and the server must echo it.
  std::random_device random;
  // Bytes 40 to 47 carry the transmit timestamp; a reply counts only if its bytes 24 to 31 hold
  // the same value.
  const NtpTime cookie{static_cast<std::uint32_t>(static_cast<std::uint64_t>(unixNow()) + kNtpEpochOffset),
                       static_cast<std::uint32_t>(random())};
  writeU32(request.data() + 40, cookie.seconds);
  writeU32(request.data() + 44, cookie.fraction);

  // t1 is read just before send and t4 just after recv, so both local readings bracket the
  // exchange.
  const double t1 = unixNow();
  const auto sentAt = Clock::now();
  if (::send(socket.fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    return {false, 0, {}, std::strerror(errno)};
  }
  // Stays the reason when the deadline passes without a matching reply; only a receive error
  // replaces it.
  std::string lastProblem = "timed out";
  while (true) {
    // The time left is recomputed on each pass, so skipped or stray datagrams never extend the
    // wait past the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{socket.fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    // A signal during poll retries with the remaining time instead of ending the exchange.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    std::array<unsigned char, 512> reply{};
    const ssize_t n = ::recv(socket.fd, reply.data(), reply.size(), 0);
    const double t4 = unixNow();
    const auto receivedAt = Clock::now();
    if (n < 0) {
      if (errno == EINTR) continue;
      lastProblem = errno == ECONNREFUSED ? "port unreachable" : std::strerror(errno);
      break;
    }
    // Short datagrams are skipped and the wait goes on.
    if (static_cast<size_t>(n) < kPacketSize) continue;
    const int leap = reply[0] >> 6;
    const int version = (reply[0] >> 3) & 7;
    const int mode = reply[0] & 7;
    const int stratum = reply[1];
    // Only server-mode replies of NTP version 3 or 4 are considered.
    if (mode != 4 || version < 3 || version > 4) continue;
    if (!(readTime(reply.data() + 24) == cookie)) continue;  // not the answer to our request
    // A matching reply with stratum 0 ends the exchange at once; no later reply is awaited.
    if (stratum == 0) return {false, 0, {}, "kiss-of-death from server"};
    // Leap indicator 3 marks an unsynchronised clock, and strata above 15 are out of range.
    if (leap == 3 || stratum > 15) return {false, 0, {}, "server not synchronised"};
    const NtpTime received = readTime(reply.data() + 32);
    const NtpTime transmitted = readTime(reply.data() + 40);
    if (transmitted.seconds == 0 && transmitted.fraction == 0) return {false, 0, {}, "server sent no time"};
    const double t2 = received.toUnixSeconds();
    const double t3 = transmitted.toUnixSeconds();
    answer.ok = true;
    // With t1 = 100.0, t2 = 100.6, t3 = 100.7 and t4 = 100.3 this is (0.6 + 0.4) / 2 = 0.5, so the
    // server runs half a second ahead.
    answer.offsetSeconds = ((t2 - t1) + (t3 - t4)) / 2.0;
    // Measured on the steady clock, and it includes the server's hold time between t2 and t3.
    answer.roundTrip = std::chrono::duration_cast<std::chrono::microseconds>(receivedAt - sentAt);
    return answer;
  }
  return {false, 0, {}, lastProblem};
}

}  // namespace

// The deadline starts before resolution, so time spent in getaddrinfo counts against the timeout.
SntpAnswer querySntp(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  // The port goes in as a numeric service string; AF_UNSPEC lets both IPv4 and IPv6 addresses come
  // back.
  const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw);
  if (status != 0) return {false, 0, {}, std::string("cannot resolve host: ") + gai_strerror(status)};
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  // Remains the answer when no address is tried, for example because the deadline had already
  // passed.
  SntpAnswer last{false, 0, {}, "no address"};
  for (const addrinfo* address = list.get(); address != nullptr; address = address->ai_next) {
    // Each later address gets only what is left of the shared deadline.
    if (Clock::now() >= deadline) break;
    last = exchange(*address, deadline);
    if (last.ok) return last;
  }
  return last;
}

}  // namespace movaro::standin
