/*
 * Linux probes of the interface a socket goes through. A socket is bound to a named interface only
 * when the main routing table has a route for the peer through it. For an existing socket the
 * bound interface, the kernel's route interface and the local address are reported. Routes come
 * from rtnetlink: one RTM_GETROUTE for the lookup, and a route dump through netlinkDumpRoutes for
 * the coverage test. numericAddress turns literal IPv4 or IPv6 text into the sockaddr_storage
 * these take.
 */
#include "BoundSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Netlink.h"

namespace movaro::runner {

namespace {

// Any family other than AF_INET6 is given IPv4's address length. NI_NUMERICHOST means no name
// lookup, and failure gives nullopt.
std::optional<QString> numericHost(const sockaddr_storage& address) {
  char host[NI_MAXHOST];
  const socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) != 0)
    return std::nullopt;
  return QString::fromLatin1(host);
}

// Appends one rtattr at the aligned end of the message and grows nlmsg_len. An attribute that
// would overflow capacity is skipped without notice. Example: a 4-byte IPv4 address takes
// RTA_LENGTH(4) = 8 bytes, a 16-byte IPv6 one 20.
void addAttribute(nlmsghdr* message, std::size_t capacity, unsigned short type, const void* data,
                  std::size_t size) {
  const std::size_t length = RTA_LENGTH(size);
  if (NLMSG_ALIGN(message->nlmsg_len) + RTA_ALIGN(length) > capacity) return;
  auto* attribute =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(message) + NLMSG_ALIGN(message->nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(length);
  std::memcpy(RTA_DATA(attribute), data, size);
  message->nlmsg_len = static_cast<__u32>(NLMSG_ALIGN(message->nlmsg_len) + RTA_ALIGN(length));
}

// The output interface of the kernel's route to `peer`, looked up as the socket would: through
// `boundIndex` when it is bound.
std::optional<unsigned> routeInterface(const sockaddr_storage& peer, unsigned boundIndex) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[128];
  } request{};
  // NLM_F_REQUEST without NLM_F_DUMP asks for one route lookup rather than the whole table.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = static_cast<unsigned char>(peer.ss_family);
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    // A full-length prefix (32 here, 128 below) asks for the route to this single host.
    request.route.rtm_dst_len = 32;
    addAttribute(&request.header, sizeof request, RTA_DST, &in.sin_addr, sizeof in.sin_addr);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    request.route.rtm_dst_len = 128;
    addAttribute(&request.header, sizeof request, RTA_DST, &in6.sin6_addr, sizeof in6.sin6_addr);
    // An unbound socket to a scoped IPv6 address uses the scope id as the output interface for the
    // lookup.
    if (!boundIndex && in6.sin6_scope_id) boundIndex = in6.sin6_scope_id;
  }
  if (boundIndex) {
    const int index = static_cast<int>(boundIndex);
    addAttribute(&request.header, sizeof request, RTA_OIF, &index, sizeof index);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<unsigned> result;
  if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) >= 0) {
    pollfd waiting{fd, POLLIN, 0};
    alignas(nlmsghdr) char buffer[8192];
    // Waits up to one second and reads a single datagram, so only the messages in that first reply
    // are examined.
    if (poll(&waiting, 1, 1000) == 1) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      int remaining = static_cast<int>(got);
      for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); got > 0 && NLMSG_OK(message, remaining);
           message = NLMSG_NEXT(message, remaining)) {
        // Other message types, such as NLMSG_ERROR when the kernel has no route, are skipped and
        // leave the result empty.
        if (message->nlmsg_type != RTM_NEWROUTE) continue;
        auto* route = static_cast<rtmsg*>(NLMSG_DATA(message));
        int length = static_cast<int>(RTM_PAYLOAD(message));
        // The last RTA_OIF attribute seen wins.
        for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length);
             attribute = RTA_NEXT(attribute, length))
          if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int))
            result = static_cast<unsigned>(*static_cast<int*>(RTA_DATA(attribute)));
      }
    }
  }
  close(fd);
  return result;
}

// An unknown index gives an empty name.
QString interfaceName(unsigned index) {
  char name[IF_NAMESIZE];
  if (!if_indextoname(index, name)) return {};
  return QString::fromLatin1(name);
}

}  // namespace

// Gives 0 when no interface has that name.
unsigned interfaceIndex(const QString& name) {
  return if_nametoindex(name.toLatin1().constData());
}

// Dumps the routes of the peer's family and looks in the main table for a unicast route through
// `index` whose prefix covers the peer. A default route (prefix length 0) through it also counts.
bool hasRouteThrough(unsigned index, const sockaddr_storage& peer) {
  const int family = peer.ss_family;
  const unsigned char* target =
      family == AF_INET6
          ? reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr)
          : reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
  const int bits = family == AF_INET6 ? 128 : 32;
  const auto covers = [&](const unsigned char* prefix, int length) {
    for (int bit = 0; bit < length && bit < bits; ++bit) {
      const int mask = 0x80 >> (bit % 8);
      if ((prefix[bit / 8] & mask) != (target[bit / 8] & mask)) return false;
    }
    return true;
  };
  bool found = false;
  netlinkDumpRoutes(static_cast<unsigned char>(family), 1, [&](nlmsghdr* message) {
    auto* route = static_cast<rtmsg*>(NLMSG_DATA(message));
    if (route->rtm_type != RTN_UNICAST) return;
    // rtm_table holds only 8 bits. An RTA_TABLE attribute carries the full table id and overrides
    // it.
    unsigned table = route->rtm_table;
    unsigned oif = 0;
    const unsigned char* destination = nullptr;
    int length = static_cast<int>(RTM_PAYLOAD(message));
    for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
      if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int))
        oif = static_cast<unsigned>(*static_cast<int*>(RTA_DATA(attribute)));
      else if (attribute->rta_type == RTA_DST && RTA_PAYLOAD(attribute) >= static_cast<unsigned>(bits / 8))
        destination = static_cast<const unsigned char*>(RTA_DATA(attribute));
      else if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(unsigned))
        table = *static_cast<unsigned*>(RTA_DATA(attribute));
    }
    if (table != RT_TABLE_MAIN || oif != index) return;
    if (route->rtm_dst_len == 0 || (destination && covers(destination, route->rtm_dst_len))) found = true;
  });
  return found;
}

int KernelBoundSocketOpener::open(const sockaddr_storage& peer, int type, const QString& interfaceName) {
  const QByteArray name = interfaceName.toLatin1();
  // An empty name, or one with no room for its terminating zero in IF_NAMESIZE, fails with ENXIO
  // before any lookup.
  if (name.isEmpty() || name.size() >= IF_NAMESIZE) {
    errno = ENXIO;
    return -1;
  }
  const unsigned index = if_nametoindex(name.constData());
  // For an unknown name the errno set by if_nametoindex is left for the caller.
  if (!index) return -1;
  // Without such a route the call fails with ENETUNREACH and no socket is created.
  if (!hasRouteThrough(index, peer)) {
    errno = ENETUNREACH;
    return -1;
  }
  const int fd = socket(peer.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The option value is the name without its terminating zero. On failure errno is saved across
  // close so the caller sees setsockopt's reason.
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.constData(), static_cast<socklen_t>(name.size())) !=
      0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The bound device comes first in interfaces when there is one, then the route's interface if it
// differs. Any step that fails is just left out of the result.
SocketPath kernelSocketPath(int fd, const sockaddr_storage& peer) {
  SocketPath path;
  char bound[IF_NAMESIZE + 1] = {};
  // The length allows IF_NAMESIZE bytes into a zeroed buffer one longer, so the name read back is
  // always zero-terminated.
  socklen_t boundLength = IF_NAMESIZE;
  unsigned boundIndex = 0;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, bound, &boundLength) == 0 && boundLength > 0 && bound[0]) {
    path.interfaces.append(QString::fromLatin1(bound));
    boundIndex = if_nametoindex(bound);
  }
  // The lookup passes the bound index so that it follows the route the socket's own traffic takes.
  if (const auto index = routeInterface(peer, boundIndex)) {
    const QString name = interfaceName(*index);
    if (!name.isEmpty() && !path.interfaces.contains(name)) path.interfaces.append(name);
  }
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
      (local.ss_family == AF_INET || local.ss_family == AF_INET6))
    path.localAddress = numericHost(local);
  return path;
}

// IPv4 is tried before IPv6, and the zeroed storage leaves port and scope at 0. Host names are not
// resolved and give nullopt.
std::optional<sockaddr_storage> numericAddress(const char* text) {
  sockaddr_storage out{};
  auto* in = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    return out;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

}  // namespace movaro::runner
