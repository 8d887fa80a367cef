#pragma once

#include <sys/socket.h>

#include <optional>

#include <QString>
#include <QStringList>

namespace movaro::runner {

// Opens the sockets of a probe run restricted to one interface, so that traffic cannot take the
// tunnel's routes (macOS IP_BOUND_IF / IPV6_BOUND_IF, Linux SO_BINDTODEVICE).
class BoundSocketOpener {
 public:
  virtual ~BoundSocketOpener() = default;
  // A non-blocking, close-on-exec socket of `peer`'s family and `type` (SOCK_DGRAM,
  // SOCK_STREAM) bound to `interfaceName`, for talking to `peer`; -1 with errno set when that fails.
  virtual int open(const sockaddr_storage& peer, int type, const QString& interfaceName) = 0;
};

// SO_BINDTODEVICE. A bound Linux socket without a route through its device still sends, as if the
// peer were on the link; macOS refuses such a scoped connection. So does this opener: without a
// route to the peer through the interface, it fails with ENETUNREACH.
class KernelBoundSocketOpener final : public BoundSocketOpener {
 public:
  int open(const sockaddr_storage& peer, int type, const QString& interfaceName) override;
};

// Whether the main routing table has a route to `peer` through the interface `index`.
bool hasRouteThrough(unsigned index, const sockaddr_storage& peer);

// The path of a connected socket as the kernel reports it, never as the code asked for it.
struct SocketPath {
  // The device the socket is bound to, then the output interface of the kernel's route to the
  // peer for that socket when it differs.
  QStringList interfaces;
  // The local address in numeric form.
  std::optional<QString> localAddress;
};

SocketPath kernelSocketPath(int fd, const sockaddr_storage& peer);

// A numeric IPv4 or IPv6 address (no zone) as a socket address with port 0; none for anything else.
std::optional<sockaddr_storage> numericAddress(const char* text);

// The index of an interface by name, 0 when there is none.
unsigned interfaceIndex(const QString& name);

}  // namespace movaro::runner
